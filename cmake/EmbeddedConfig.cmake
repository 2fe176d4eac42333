# The configuration document compiled into the updater (base URL, release public key, protocol).
#
# -DKELVANE_CONFIG_FILE=/path/to/config.json embeds a deployer's document. The build checks it with the
# updater's own reader (and that its key is a 32-byte Base64 key) and refuses it otherwise; it is embedded
# in its fixed form. A relative path is taken from the top of the source tree.
#
# Without it, the build makes a development signing seed, ${KELVANE_GENERATED_DIR}/dev-signing-seed.bin
# (raw 32 bytes, mode 0600, e.g. build/default/generated/dev-signing-seed.bin), once per build tree, and
# embeds its public key with the base URL below. Sign feeds for such a build with
#   kelvane-updater sign-feed INPUT <that seed> OUTPUT
# The seed is never replaced once made; delete it (and rebuild) to get a new key pair.
#
# Sets KELVANE_GENERATED_DIR, KELVANE_GENERATED_SOURCES, and KELVANE_DEV_SEED_FILE (empty when a
# deployer's document is embedded) for the tests.

set(KELVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KELVANE_GENERATED_DIR})
set(KELVANE_DEV_BASE_URL "https://updates.kelvanes.example/updates")
set(kelvane_embedded_config_cpp ${KELVANE_GENERATED_DIR}/embedded_config.cpp)

if(KELVANE_CONFIG_FILE)
  file(REAL_PATH "${KELVANE_CONFIG_FILE}" kelvane_config_path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
  if(NOT EXISTS "${kelvane_config_path}" OR IS_DIRECTORY "${kelvane_config_path}")
    message(FATAL_ERROR "KELVANE_CONFIG_FILE: no such file: ${kelvane_config_path}")
  endif()
  set(kelvane_devkey_args --config ${kelvane_config_path})
  set(kelvane_devkey_depends ${kelvane_config_path})
  set(KELVANE_DEV_SEED_FILE "" CACHE INTERNAL "Development signing seed the tests sign with")
else()
  set(kelvane_dev_seed ${KELVANE_GENERATED_DIR}/dev-signing-seed.bin)
  set(kelvane_devkey_args --dev-seed ${kelvane_dev_seed} --base-url ${KELVANE_DEV_BASE_URL})
  set(kelvane_devkey_depends "")
  set(KELVANE_DEV_SEED_FILE ${kelvane_dev_seed} CACHE INTERNAL "Development signing seed the tests sign with")
endif()

# Runs on every build: the helper is quick, keeps an existing seed, and rewrites the source only when the
# document changed. (As an output-only rule it would not notice a deleted seed.)
add_custom_target(kelvane_embedded_config
  COMMAND kelvane-devkey ${kelvane_devkey_args} --output ${kelvane_embedded_config_cpp}
  BYPRODUCTS ${kelvane_embedded_config_cpp}
  DEPENDS kelvane-devkey ${kelvane_devkey_depends}
  COMMENT "Embedding the updater configuration"
  VERBATIM)

set(KELVANE_GENERATED_SOURCES ${kelvane_embedded_config_cpp})
# The updater library is declared after this file is read; every generator must run the helper first.
cmake_language(DEFER CALL add_dependencies kelvane_updater kelvane_embedded_config)

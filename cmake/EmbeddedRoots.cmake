# The HTTPS client trusts only the public web roots compiled into the program: the certificates of the
# Mozilla root set as Debian's ca-certificates package ships them. The operating system's store is never
# read at run time, so the set is fixed when the program is built.
#
# Included by src/CMakeLists.txt it appends the generated source to KELVANE_GENERATED_SOURCES; run with
# `cmake -P` (script mode) it writes that source. The certificate files are dependencies of the
# generated source, so an updated root set rebuilds the program.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: KELVANE_ROOTS_DIR and KELVANE_ROOTS_OUTPUT are given on the command line.
  file(GLOB root_files "${KELVANE_ROOTS_DIR}/*.crt")
  list(SORT root_files)
  list(LENGTH root_files root_count)
  if(root_count EQUAL 0)
    message(FATAL_ERROR "No root certificates in ${KELVANE_ROOTS_DIR}")
  endif()

  set(rows "")
  foreach(root_file ${root_files})
    file(READ "${root_file}" hex HEX)
    # "-----BEGIN CERTIFICATE-----" in hexadecimal
    if(NOT hex MATCHES "2d2d2d2d2d424547494e2043455254494649434154452d2d2d2d2d")
      message(FATAL_ERROR "${root_file} is not a PEM certificate")
    endif()
    # Certificates are concatenated; each must end its last line.
    if(NOT hex MATCHES "0a$")
      string(APPEND hex "0a")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    get_filename_component(root_name "${root_file}" NAME)
    string(APPEND rows "    // ${root_name}\n    ${hex}\n")
  endforeach()

  file(WRITE "${KELVANE_ROOTS_OUTPUT}.tmp"
"// Generated from the Mozilla root set (${root_count} certificates). Do not edit.
#include \"src/source/builtin_roots.h\"

#include <cstddef>

namespace kelvane {
namespace {
const unsigned char kWebRootsPem[] = {
${rows}};
}  // namespace

std::string_view builtin_web_roots_pem() {
  return {reinterpret_cast<const char*>(kWebRootsPem), sizeof(kWebRootsPem)};
}

}  // namespace kelvane
")
  file(RENAME "${KELVANE_ROOTS_OUTPUT}.tmp" "${KELVANE_ROOTS_OUTPUT}")
  return()
endif()

set(KELVANE_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of PEM root certificates built into the HTTPS client")
file(GLOB kelvane_root_files CONFIGURE_DEPENDS "${KELVANE_ROOTS_DIR}/*.crt")
if(NOT kelvane_root_files)
  message(FATAL_ERROR "No root certificates in ${KELVANE_ROOTS_DIR} (install the ca-certificates package)")
endif()

set(kelvane_roots_source ${KELVANE_GENERATED_DIR}/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${kelvane_roots_source}
  COMMAND ${CMAKE_COMMAND} -DKELVANE_ROOTS_DIR=${KELVANE_ROOTS_DIR} -DKELVANE_ROOTS_OUTPUT=${kelvane_roots_source}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${kelvane_root_files} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the built-in web root certificates"
  VERBATIM)
list(APPEND KELVANE_GENERATED_SOURCES ${kelvane_roots_source})

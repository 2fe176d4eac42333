# Placeholder: generates the embedded configuration document (see README). Filled in with the trust code.
set(KELVANE_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KELVANE_GENERATED_DIR})
set(KELVANE_GENERATED_SOURCES "")

# The CA bundle shipped beside the program. data/ca-bundle.pem holds Mozilla's
# roots (from Debian's ca-certificates); the local profile appends the local
# test CA made by scripts/make-test-pki.sh so loopback TLS verifies.
set(LUMORA_PKI_DIR "${CMAKE_BINARY_DIR}/pki" CACHE PATH "Local test PKI (local profile)")
set(LUMORA_CA_BUNDLE_OUT "${CMAKE_BINARY_DIR}/lumora-ca-bundle.pem")

if(LUMORA_PROFILE STREQUAL "local")
  if(NOT EXISTS "${LUMORA_PKI_DIR}/ca.pem")
    execute_process(
      COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/make-test-pki.sh" "${LUMORA_PKI_DIR}"
      RESULT_VARIABLE _pki_rc)
    if(NOT _pki_rc EQUAL 0)
      message(FATAL_ERROR "could not create the local test PKI in ${LUMORA_PKI_DIR}")
    endif()
  endif()
  set(_bundle_parts "${CMAKE_SOURCE_DIR}/data/ca-bundle.pem" "${LUMORA_PKI_DIR}/ca.pem")
else()
  set(_bundle_parts "${CMAKE_SOURCE_DIR}/data/ca-bundle.pem")
endif()

string(REPLACE ";" "|" _bundle_arg "${_bundle_parts}")
add_custom_command(
  OUTPUT "${LUMORA_CA_BUNDLE_OUT}"
  COMMAND ${CMAKE_COMMAND} "-DOUT=${LUMORA_CA_BUNDLE_OUT}" "-DPARTS=${_bundle_arg}"
          -P "${CMAKE_SOURCE_DIR}/cmake/concat.cmake"
  DEPENDS ${_bundle_parts} "${CMAKE_SOURCE_DIR}/cmake/concat.cmake"
  COMMENT "Assembling the CA bundle"
  VERBATIM)
add_custom_target(lumora_ca_bundle ALL DEPENDS "${LUMORA_CA_BUNDLE_OUT}")
add_dependencies(lumora lumora_ca_bundle)

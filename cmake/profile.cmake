# Build profiles: every address the program talks to is fixed when it is built.
#   local  - everything on loopback (this machine, the tests, the demo)
#   campus - the public deployment values
set(LUMORA_PROFILE "local" CACHE STRING "Address profile: local or campus")
set_property(CACHE LUMORA_PROFILE PROPERTY STRINGS local campus)

if(LUMORA_PROFILE STREQUAL "local")
  set(_server "https://127.0.0.1:8443")
  set(_locate "https://127.0.0.1:4443/v2/nearest/ndt/ndt7")
  set(_echo "127.0.0.1")
  set(_notice "[i] Speed test: the local ndt7 measurement server on this machine; no data leaves it.")
  set(_loopback_only 1)
elseif(LUMORA_PROFILE STREQUAL "campus")
  set(_server "https://lumora.campus.example.edu")
  set(_locate "https://locate.measurementlab.net/v2/nearest/ndt/ndt7")
  set(_echo "8.8.8.8")
  set(_notice "[i] The speed test is run by M-Lab (Measurement Lab), which publishes the data of every test, your IP address included: https://www.measurementlab.net/privacy/")
  set(_loopback_only 0)
else()
  message(FATAL_ERROR "LUMORA_PROFILE must be 'local' or 'campus', not '${LUMORA_PROFILE}'")
endif()

# A campus overrides LUMORA_SERVER_BASE with its own service address.
set(LUMORA_SERVER_BASE "${_server}" CACHE STRING "Collection service base (https origin, no trailing /)" FORCE)
set(LUMORA_LOCATE_URL "${_locate}" CACHE STRING "Bandwidth-test network entry point (Locate API)" FORCE)
set(LUMORA_ECHO_HOST "${_echo}" CACHE STRING "Host pinged by the jitter and packet-loss probes" FORCE)
set(LUMORA_SPEEDTEST_NOTICE "${_notice}")
set(LUMORA_LOOPBACK_ONLY ${_loopback_only})
message(STATUS "Lumora profile ${LUMORA_PROFILE}: service ${LUMORA_SERVER_BASE}, locate ${LUMORA_LOCATE_URL}, echo ${LUMORA_ECHO_HOST}")

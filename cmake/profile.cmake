# Build profiles: every address the program talks to is fixed when it is built.
#   local  - everything on loopback (this machine, the tests, the demo)
#   campus - the public deployment values
set(LUMORA_PROFILE "local" CACHE STRING "Address profile: local or campus")
set_property(CACHE LUMORA_PROFILE PROPERTY STRINGS local campus)

if(LUMORA_PROFILE STREQUAL "local")
  set(_server "https://127.0.0.1:8443")
  set(_locate "https://127.0.0.1:4443/v2/nearest/ndt/ndt7")
  set(_echo "127.0.0.1")
  # The gateway probes echo loopback too: no local build echoes a real gateway.
  set(_gateway "127.0.0.1")
  set(_notice "[i] Speed test: the local ndt7 measurement server on this machine; no data leaves it.")
  set(_loopback_only 1)
elseif(LUMORA_PROFILE STREQUAL "campus")
  set(_server "https://lumora.campus.example.edu")
  set(_locate "https://locate.measurementlab.net/v2/nearest/ndt/ndt7")
  set(_echo "8.8.8.8")
  set(_gateway "")  # the Wi-Fi interface's default gateway, found at run time
  set(_notice "[i] The speed test is run by M-Lab (Measurement Lab), which publishes the data of every test, your IP address included: https://www.measurementlab.net/privacy/")
  set(_loopback_only 0)
else()
  message(FATAL_ERROR "LUMORA_PROFILE must be 'local' or 'campus', not '${LUMORA_PROFILE}'")
endif()

# The local profile's addresses are fixed (everything stays on loopback). A
# campus build takes its own values from -DLUMORA_SERVER_BASE=...,
# -DLUMORA_LOCATE_URL=... and -DLUMORA_ECHO_HOST=...; a value left from a
# local build in the same directory is replaced by the campus default.
set(_local_values "https://127.0.0.1:8443" "https://127.0.0.1:4443/v2/nearest/ndt/ndt7" "127.0.0.1")
foreach(_pair "LUMORA_SERVER_BASE|_server|Collection service base (https origin, no trailing /)"
              "LUMORA_LOCATE_URL|_locate|Bandwidth-test network entry point (Locate API)"
              "LUMORA_ECHO_HOST|_echo|Host pinged by the jitter and packet-loss probes")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _var)
  list(GET _pair 1 _default)
  list(GET _pair 2 _doc)
  if(LUMORA_PROFILE STREQUAL "local" OR NOT DEFINED CACHE{${_var}} OR "${${_var}}" IN_LIST _local_values)
    set(${_var} "${${_default}}" CACHE STRING "${_doc}" FORCE)
  endif()
endforeach()
if(NOT LUMORA_SERVER_BASE MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "LUMORA_SERVER_BASE must be an https origin without a path or trailing /, not '${LUMORA_SERVER_BASE}'")
endif()
if(NOT LUMORA_LOCATE_URL MATCHES "^https://[^/]+/")
  message(FATAL_ERROR "LUMORA_LOCATE_URL must be an https URL, not '${LUMORA_LOCATE_URL}'")
endif()
if(NOT LUMORA_ECHO_HOST MATCHES "^[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "LUMORA_ECHO_HOST must be a host name or address, not '${LUMORA_ECHO_HOST}'")
endif()
# A campus build pointed at a Locate service other than M-Lab's (the
# campus's own ndt7 server) tells its students so, not M-Lab's privacy terms.
if(LUMORA_PROFILE STREQUAL "campus" AND NOT LUMORA_LOCATE_URL MATCHES "^https://locate\\.measurementlab\\.net/")
  string(REGEX REPLACE "^https://([^/]+)/.*$" "\\1" _locate_host "${LUMORA_LOCATE_URL}")
  set(_notice "[i] Speed test: the campus's measurement server ${_locate_host}; no data goes to M-Lab.")
endif()
set(LUMORA_SPEEDTEST_NOTICE "${_notice}")
set(LUMORA_GATEWAY_HOST "${_gateway}")
set(LUMORA_LOOPBACK_ONLY ${_loopback_only})
message(STATUS "Lumora profile ${LUMORA_PROFILE}: service ${LUMORA_SERVER_BASE}, locate ${LUMORA_LOCATE_URL}, echo ${LUMORA_ECHO_HOST}")

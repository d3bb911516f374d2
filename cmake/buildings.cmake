# Campus buildings: data/buildings.tsv is compiled into the program (and the
# service) at build time by a CMake script, so cross-builds need no host tool.
# The script refuses a file that breaks the tables' rules, naming the line.
set(LUMORA_BUILDINGS_TSV "${CMAKE_SOURCE_DIR}/data/buildings.tsv" CACHE FILEPATH
    "The campus's building tables (official names and nicknames)")
set(LUMORA_BUILDINGS_CPP "${CMAKE_BINARY_DIR}/generated/buildings_data.cpp")
add_custom_command(
  OUTPUT "${LUMORA_BUILDINGS_CPP}"
  COMMAND ${CMAKE_COMMAND} "-DIN=${LUMORA_BUILDINGS_TSV}" "-DOUT=${LUMORA_BUILDINGS_CPP}"
          -P "${CMAKE_SOURCE_DIR}/cmake/gen_buildings.cmake"
  DEPENDS "${LUMORA_BUILDINGS_TSV}" "${CMAKE_SOURCE_DIR}/cmake/gen_buildings.cmake"
          "${CMAKE_SOURCE_DIR}/cmake/unicode_lower.cmake"
  COMMENT "Compiling the campus building tables"
  VERBATIM)
add_library(lumora_buildings STATIC "${LUMORA_BUILDINGS_CPP}")
# common/ holds what the program and the service must agree on (the building
# list among it); the service sees nothing else of the program's sources.
target_include_directories(lumora_buildings PUBLIC "${CMAKE_SOURCE_DIR}/common")
# The per-run rule of what limits a connection, which the service's
# diagnosis applies to stored runs as the program does to its own.
target_sources(lumora_buildings PRIVATE "${CMAKE_SOURCE_DIR}/common/link_verdict.cpp")
set_source_files_properties("${CMAKE_SOURCE_DIR}/common/link_verdict.cpp" PROPERTIES COMPILE_OPTIONS "${LUMORA_WARNINGS}")

# Campus buildings: data/buildings.tsv is compiled into the program.
# Placeholder generator; see scripts and tests for the invariants.
set(LUMORA_BUILDINGS_TSV "${CMAKE_SOURCE_DIR}/data/buildings.tsv")
set(LUMORA_BUILDINGS_CPP "${CMAKE_BINARY_DIR}/generated/buildings_data.cpp")
add_custom_command(
  OUTPUT "${LUMORA_BUILDINGS_CPP}"
  COMMAND ${CMAKE_COMMAND} -DIN=${LUMORA_BUILDINGS_TSV} -DOUT=${LUMORA_BUILDINGS_CPP}
          -P "${CMAKE_SOURCE_DIR}/cmake/gen_buildings.cmake"
  DEPENDS "${LUMORA_BUILDINGS_TSV}" "${CMAKE_SOURCE_DIR}/cmake/gen_buildings.cmake"
  COMMENT "Compiling the campus building tables")
add_library(lumora_buildings STATIC "${LUMORA_BUILDINGS_CPP}")
target_include_directories(lumora_buildings PUBLIC "${CMAKE_SOURCE_DIR}/src")

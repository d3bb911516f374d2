# The dashboard's static files (service/dashboard/web/) are compiled into lumora-server,
# so the page needs nothing beside the binary and no network.
file(GLOB LUMORA_DASHBOARD_WEB CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/web/*.html ${CMAKE_CURRENT_LIST_DIR}/web/*.css
     ${CMAKE_CURRENT_LIST_DIR}/web/*.js ${CMAKE_CURRENT_LIST_DIR}/web/*.svg)
# members.js, the page's table of figures, is written from common/run_members.h
# by a host program built from that table.
add_executable(lumora_members_js ${CMAKE_CURRENT_LIST_DIR}/members_js.cpp)
target_compile_options(lumora_members_js PRIVATE ${LUMORA_WARNINGS})
target_link_libraries(lumora_members_js PRIVATE lumora_buildings nlohmann_json::nlohmann_json)
set(LUMORA_MEMBERS_JS ${CMAKE_BINARY_DIR}/generated/web/members.js CACHE INTERNAL "the page's table of figures")
add_custom_command(
  OUTPUT ${LUMORA_MEMBERS_JS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/web
  COMMAND lumora_members_js ${LUMORA_MEMBERS_JS}
  DEPENDS lumora_members_js
  COMMENT "Writing the dashboard's table of figures"
  VERBATIM)
add_custom_target(lumora_members_js_file DEPENDS ${LUMORA_MEMBERS_JS})
list(APPEND LUMORA_DASHBOARD_WEB ${LUMORA_MEMBERS_JS})
set(LUMORA_DASHBOARD_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/dashboard_assets.cpp)
add_custom_command(
  OUTPUT ${LUMORA_DASHBOARD_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${LUMORA_DASHBOARD_ASSETS_CPP}" "-DFILES=${LUMORA_DASHBOARD_WEB}"
          -P ${CMAKE_CURRENT_LIST_DIR}/dashboard_embed.cmake
  DEPENDS ${LUMORA_DASHBOARD_WEB} ${CMAKE_CURRENT_LIST_DIR}/dashboard_embed.cmake
  COMMENT "Embedding the dashboard's web files"
  VERBATIM)
target_sources(lumora_service_dashboard PRIVATE ${LUMORA_DASHBOARD_ASSETS_CPP})

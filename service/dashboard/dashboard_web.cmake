# The dashboard's static files (service/dashboard/web/) are compiled into lumora-server,
# so the page needs nothing beside the binary and no network.
file(GLOB LUMORA_DASHBOARD_WEB CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/web/*.html ${CMAKE_CURRENT_LIST_DIR}/web/*.css
     ${CMAKE_CURRENT_LIST_DIR}/web/*.js ${CMAKE_CURRENT_LIST_DIR}/web/*.svg)
set(LUMORA_DASHBOARD_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/dashboard_assets.cpp)
add_custom_command(
  OUTPUT ${LUMORA_DASHBOARD_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${LUMORA_DASHBOARD_ASSETS_CPP}" "-DFILES=${LUMORA_DASHBOARD_WEB}"
          -P ${CMAKE_CURRENT_LIST_DIR}/dashboard_embed.cmake
  DEPENDS ${LUMORA_DASHBOARD_WEB} ${CMAKE_CURRENT_LIST_DIR}/dashboard_embed.cmake
  COMMENT "Embedding the dashboard's web files"
  VERBATIM)
target_sources(lumora_service_dashboard PRIVATE ${LUMORA_DASHBOARD_ASSETS_CPP})

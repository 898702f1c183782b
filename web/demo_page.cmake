# demo_page.cmake -- the demo page as a build's server needs it: a copy of
# web/ whose build.js names the port the server was built to listen on, so
# that the page connects there by default. Included by the top-level
# CMakeLists.txt, which makes the build's own copy in build/web/.

# ws_demo_page(DIR PORT): web/ copied to DIR, with a build.js for PORT.
function(ws_demo_page dir port)
  file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*.html ${PROJECT_SOURCE_DIR}/web/*.js
       ${PROJECT_SOURCE_DIR}/web/*.css)
  foreach(f ${files})
    get_filename_component(name ${f} NAME)
    if(NOT name STREQUAL "build.js")
      configure_file(${f} ${dir}/${name} COPYONLY)
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/build.js @ONLY CONTENT
"/* build.js -- written by the build: the port its server listens on. */
window.WS_BUILD = { port: @port@ };
")
endfunction()

# The port of this build's server: the setting, or the compiled-in default.
function(ws_built_port var)
  if(NOT "${WS_PORT_LOCAL}" STREQUAL "")
    set(${var} ${WS_PORT_LOCAL} PARENT_SCOPE)
    return()
  endif()
  set(config ${PROJECT_SOURCE_DIR}/server/g_config.h)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config})
  file(STRINGS ${config} line REGEX "^#define WS_PORT_LOCAL [0-9]+")
  string(REGEX REPLACE "^#define WS_PORT_LOCAL ([0-9]+).*" "\\1" port "${line}")
  set(${var} ${port} PARENT_SCOPE)
endfunction()

ws_built_port(ws_demo_port)
ws_demo_page(${PROJECT_BINARY_DIR}/web ${ws_demo_port})

# add_service_module(NAME SOURCES source...): a module for service-host, built the way the
# project builds its own: a MODULE library that exports OnInitialize and OnShutdown and nothing
# else (a linker version script), with every symbol resolved at link time, linked to the shared
# log library and given the entry points' header (<hello_service/service_module.h>). The build
# fails, naming what is missing, when the module does not export both entry points.
set(_hello_service_module_map "${CMAKE_CURRENT_LIST_DIR}/service_module.map")
set(_hello_service_module_check "${CMAKE_CURRENT_LIST_DIR}/check_service_module.cmake")

function(add_service_module name)
  cmake_parse_arguments(PARSE_ARGV 1 module "" "" "SOURCES")
  if(NOT module_SOURCES)
    message(FATAL_ERROR "add_service_module(${name}) needs SOURCES")
  endif()
  add_library(${name} MODULE ${module_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_link_libraries(${name} PRIVATE hello_service::actors_log hello_service::service_module_api)
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${_hello_service_module_map}" "LINKER:--no-undefined")
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${_hello_service_module_map}")
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "add_service_module(${name}) needs nm (binutils) to check the entry points")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}> -DNAME=${name} -DNM=${CMAKE_NM}
            -P ${_hello_service_module_check}
    VERBATIM)
endfunction()

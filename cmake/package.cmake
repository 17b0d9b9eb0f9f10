# The module kit: find_package(hello_service CONFIG) gives hello_service::actors_log,
# hello_service::service_module_api and add_service_module().
include(CMakePackageConfigHelpers)
install(EXPORT hello_service_targets NAMESPACE hello_service::
  DESTINATION ${HELLO_CMAKE_INSTALL_DIR} FILE hello_service-targets.cmake COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hello_service-config.cmake.in
  ${PROJECT_BINARY_DIR}/hello_service-config.cmake INSTALL_DESTINATION ${HELLO_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hello_service-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/hello_service-config.cmake
  ${PROJECT_BINARY_DIR}/hello_service-config-version.cmake
  ${CMAKE_CURRENT_LIST_DIR}/add_service_module.cmake
  ${CMAKE_CURRENT_LIST_DIR}/check_service_module.cmake
  DESTINATION ${HELLO_CMAKE_INSTALL_DIR} COMPONENT development)

# Debian packages with CPack (cpack -G DEB in a build folder; scripts/package wraps it):
# hello-service (host, module, log library, systemd units, defaults and logrotate files) and
# hello-service-dev (headers and the module kit). Configure with CMAKE_INSTALL_PREFIX=/usr, the
# prefix the units and the package's paths assume.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hello-service)
set(CPACK_PACKAGE_VENDOR "hello_service developers")
set(CPACK_PACKAGE_VERSION ${HELLO_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hello World HTTP service module and the host that runs it")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HELLO_MAINTAINER}")
# Binaries without their debug symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME hello-service)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "service-host loads a service module and runs it under systemd (Type=notify).
 The module answers GET, PUT, POST and DELETE with Hello World! on its own
 HTTP/1.1 engine and logs one line per request.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The engine is compiled against this cpprestsdk's internal layout (engine/library_pin.h), which
# another upload of the library, even 2.10.19, may change: dpkg-shlibdeps' ">= 2.10.18" is too
# loose alone, so an upper bound joins it.
# The maintainer scripts create the user and the log folder with systemd-sysusers and
# systemd-tmpfiles, and handle the units with init-system-helpers' deb-systemd-helper.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcpprest2.10 (<< 2.10.19~), \
systemd | systemd-standalone-sysusers | systemd-sysusers, \
systemd | systemd-standalone-tmpfiles, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME hello-service-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Kit for hello_service modules")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "The log library's and the entry points' headers, the HTTP engine for
 cpprestsdk listeners, and the CMake package with add_service_module() to
 build a module that service-host can load; an example module in
 /usr/share/doc/hello-service-dev/examples.")
# What a module built with the kit compiles and links against: the engine's archives hold
# code built against exactly this cpprestsdk.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "hello-service (= ${HELLO_VERSION}), \
libcpprest-dev (>= 2.10.18), libcpprest-dev (<< 2.10.19~), libboost-dev (>= 1.74), libssl-dev, openssl, \
cmake (>= 3.25), g++")
# The defaults and logrotate files are the administrator's to change: upgrades keep them.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/hello-service\n"
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/hello-service\n")
# The maintainer scripts: user, log folder and units on install, upgrade, removal and purge.
set(maintainer_scripts)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/${script} ${PROJECT_BINARY_DIR}/debian/${script}
    COPYONLY)
  list(APPEND maintainer_scripts ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/conffiles ${maintainer_scripts})
include(CPack)

# Where `cmake --install` puts things (GNUInstallDirs, so --prefix and DESTDIR work). Libraries go
# under lib/<multiarch>/ for every prefix, as Debian lays them out, unless CMAKE_INSTALL_LIBDIR
# is given; the module goes in a folder of its own below, out of the linker's search path.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
set(HELLO_MODULE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/hello-service")
set(HELLO_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/hello_service")

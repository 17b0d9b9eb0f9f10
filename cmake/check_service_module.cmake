# Run by add_service_module after a module is linked: fails the build, and removes the module so
# that the next build does not take it for done, when the module does not export both entry
# points by their plain names. Without the header or extern "C" a module still links, exporting
# nothing, and the host could only say "undefined symbol: OnInitialize" when it loads it.
# cmake -DMODULE=FILE -DNAME=TARGET -DNM=nm -P check_service_module.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE exported ERROR_VARIABLE nm_error RESULT_VARIABLE nm_failed)
if(nm_failed)
  message(FATAL_ERROR "add_service_module(${NAME}): cannot read the symbols of ${MODULE} with "
    "${NM}: ${nm_error}")
endif()

set(missing "")
set(mangled "")
execute_process(COMMAND "${NM}" -C --defined-only "${MODULE}" OUTPUT_VARIABLE all_symbols
  ERROR_QUIET)
foreach(entry OnInitialize OnShutdown)
  if(NOT exported MATCHES "(^|\n)[0-9a-fA-F]* [TW] ${entry}(\n|$)")
    list(APPEND missing ${entry})
    if(all_symbols MATCHES " ${entry}\\(")
      list(APPEND mangled ${entry})
    endif()
  endif()
endforeach()
if(missing)
  file(REMOVE "${MODULE}")
  list(JOIN missing " and " missing_text)
  set(cause "")
  if(mangled)
    list(JOIN mangled " and " mangled_text)
    set(cause " (${mangled_text}: defined with C++ linkage, so under a mangled name)")
  endif()
  message(FATAL_ERROR "add_service_module(${NAME}): the module does not export "
    "${missing_text}${cause}, so service-host cannot load it. Include "
    "<hello_service/service_module.h> in the file that defines the entry points: it declares "
    "them extern \"C\", with the signatures the host calls.")
endif()

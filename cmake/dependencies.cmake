# Locates the libraries Tarnstock links against. Everything with pkg-config
# files is found through pkg-config; xmlrpc-c ships none and is asked through
# its own xmlrpc-c-config tool.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GSL REQUIRED IMPORTED_TARGET gsl)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(GTEST REQUIRED IMPORTED_TARGET gtest_main)
pkg_check_modules(NLOHMANN_JSON REQUIRED IMPORTED_TARGET nlohmann_json)

find_program(XMLRPC_C_CONFIG xmlrpc-c-config REQUIRED)

# Turns the output of "xmlrpc-c-config <features> --libs|--cflags" into an
# interface library named tarnstock::<name>.
function(xmlrpc_c_target name)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} ${ARGN} --libs
                  OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} ${ARGN} --cflags
                  OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(libs UNIX_COMMAND "${libs}")
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  add_library(xmlrpc_${name} INTERFACE)
  target_link_libraries(xmlrpc_${name} INTERFACE ${libs})
  target_compile_options(xmlrpc_${name} INTERFACE ${cflags})
  add_library(tarnstock::xmlrpc_${name} ALIAS xmlrpc_${name})
endfunction()

xmlrpc_c_target(base)
xmlrpc_c_target(server server-util)

# A GoogleTest executable of the given name from the given sources, linked
# with the given libraries; each test case shows in CTest, labelled "unit"
# (ctest -L unit runs only these quick tests).
function(tarnstock_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} PkgConfig::GTEST)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# An end-to-end test in Python: module <module> of the tests folder beside
# the calling CMakeLists.txt, run with unittest and named <group>.<module>.
# Test classes named after the module become CTest entries of their own,
# <group>.<module>.<class>, which CTest can run side by side. The tests find
# the three programs through TARNSTOCKD, TARNSTOCK and TARNSTOCK_STOP;
# TARNSTOCK_SANITIZED=1 tells them that the programs run under a sanitizer.
function(tarnstock_add_pytest group module)
  set(programs "TARNSTOCKD=$<TARGET_FILE:tarnstockd>" "TARNSTOCK=$<TARGET_FILE:tarnstock>"
               "TARNSTOCK_STOP=$<TARGET_FILE:tarnstock-stop>")
  if(TARNSTOCK_SANITIZE OR TARNSTOCK_SANITIZE_THREAD)
    list(APPEND programs "TARNSTOCK_SANITIZED=1")
  endif()
  set(targets ${module})
  set(names ${group}.${module})
  if(ARGN)
    set(targets "")
    set(names "")
    foreach(class IN LISTS ARGN)
      list(APPEND targets ${module}.${class})
      list(APPEND names ${group}.${module}.${class})
    endforeach()
  endif()
  foreach(target name IN ZIP_LISTS targets names)
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${target}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set_tests_properties(${name} PROPERTIES
                         ENVIRONMENT "${programs};PYTHONDONTWRITEBYTECODE=1" TIMEOUT 600)
  endforeach()
endfunction()

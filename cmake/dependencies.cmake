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

# The CTest entries of a Python module, in the order the module defines them,
# into the variable named by out_var: every top-level class that defines a
# test_ method itself or derives from a class of the module that has one.
# Bases that only share set-up get no entry, as they run no test alone. A
# class that defines all its tests itself and shares no set-up among them
# (no setUpClass, no base of the module) gives an entry per test method,
# Class.test_name, so that CTest spreads a long class over the processors;
# any other class is one entry, so that its shared set-up runs once. The
# module is read at configure time, and a change to it configures again.
function(tarnstock_python_test_entries path out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines
       REGEX "^(class [A-Za-z_][A-Za-z0-9_]*|    def (test_[A-Za-z0-9_]*|setUpClass)\\()")
  set(classes "")  # every class that runs tests
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^class ([A-Za-z_][A-Za-z0-9_]*)(\\(([^)]*)\\))?")
      set(current ${CMAKE_MATCH_1})
      set(${current}_methods "")
      set(${current}_shared FALSE)
      string(REPLACE "," ";" bases "${CMAKE_MATCH_3}")
      foreach(base IN LISTS bases)
        string(STRIP "${base}" base)
        if(DEFINED ${base}_shared)
          set(${current}_shared TRUE)
        endif()
        if(base IN_LIST classes)
          list(APPEND classes ${current})
          break()
        endif()
      endforeach()
    elseif(NOT current)
    elseif(line MATCHES "setUpClass")
      set(${current}_shared TRUE)
    elseif(line MATCHES "def (test_[A-Za-z0-9_]*)")
      list(APPEND ${current}_methods ${CMAKE_MATCH_1})
      if(NOT current IN_LIST classes)
        list(APPEND classes ${current})
      endif()
    endif()
  endforeach()
  set(entries "")
  foreach(class IN LISTS classes)
    if(${class}_shared OR NOT ${class}_methods)
      list(APPEND entries ${class})
    else()
      foreach(method IN LISTS ${class}_methods)
        list(APPEND entries ${class}.${method})
      endforeach()
    endif()
  endforeach()
  set(${out_var} ${entries} PARENT_SCOPE)
endfunction()

# An end-to-end test in Python: module <module> of the tests folder beside
# the calling CMakeLists.txt, run with unittest. Its test classes, or their
# test methods, are CTest entries of their own, <group>.<module>.<entry>, so
# that CTest runs them side by side; the entries are found in the module (see
# tarnstock_python_test_entries) or, where given after the module or after
# CLASSES, taken as listed. A module without test classes is one entry,
# <group>.<module>. ENVIRONMENT adds variables and LABELS labels to every
# entry of the module. The classes named after SERIAL measure timing: CTest
# runs each of their entries while no other test runs, as the rest of the
# suite would otherwise load the machine they measure on. The tests find the
# three programs through TARNSTOCKD, TARNSTOCK and TARNSTOCK_STOP;
# TARNSTOCK_SANITIZED=1 tells them that the programs run under a sanitizer.
function(tarnstock_add_pytest group module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "CLASSES;ENVIRONMENT;LABELS;SERIAL")
  set(environment "TARNSTOCKD=$<TARGET_FILE:tarnstockd>" "TARNSTOCK=$<TARGET_FILE:tarnstock>"
                  "TARNSTOCK_STOP=$<TARGET_FILE:tarnstock-stop>" "PYTHONDONTWRITEBYTECODE=1")
  if(TARNSTOCK_SANITIZE OR TARNSTOCK_SANITIZE_THREAD)
    list(APPEND environment "TARNSTOCK_SANITIZED=1")
  endif()
  list(APPEND environment ${arg_ENVIRONMENT})
  set(classes ${arg_CLASSES} ${arg_UNPARSED_ARGUMENTS})
  if(NOT classes)
    tarnstock_python_test_entries(${CMAKE_CURRENT_SOURCE_DIR}/tests/${module}.py classes)
  endif()
  set(targets ${module})
  set(names ${group}.${module})
  if(classes)
    set(targets "")
    set(names "")
    foreach(class IN LISTS classes)
      list(APPEND targets ${module}.${class})
      list(APPEND names ${group}.${module}.${class})
    endforeach()
  endif()
  foreach(target name IN ZIP_LISTS targets names)
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${target}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 600)
    if(arg_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    endif()
  endforeach()
  foreach(class IN LISTS arg_SERIAL)
    set(serial "")
    foreach(entry IN LISTS classes)
      if(entry STREQUAL class OR entry MATCHES "^${class}\\.")
        list(APPEND serial ${group}.${module}.${entry})
      endif()
    endforeach()
    if(NOT serial)
      message(FATAL_ERROR "${module} has no test class ${class}")
    endif()
    set_tests_properties(${serial} PROPERTIES RUN_SERIAL TRUE)
  endforeach()
endfunction()

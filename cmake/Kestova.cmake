# Helpers shared by every module and program.
#
#   kestova_module(<name> SOURCES ... [DEPS ...])
#       A static library target kestova_<name> with the repository's modules/
#       folder (and the repository root) on its public include path, so that
#       headers are included as "lib/json.h", "logging/logger.h", ...
#
#   kestova_test(<name> SOURCES ... [DEPS ...])
#       A GoogleTest executable registered with CTest; tests are discovered
#       when CTest runs, so a build never has to execute test binaries. Every
#       test program runs in the zone CET-1CEST,M3.5.0,M10.5.0/3.

function(kestova_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestova_${name} STATIC ${ARG_SOURCES})
  add_library(kestova::${name} ALIAS kestova_${name})
  target_include_directories(kestova_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/modules ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestova_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(kestova_test name)
  if(NOT KESTOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET kestova_test_main)
    # Sets the fixed test time zone, then runs the tests.
    add_library(kestova_test_main STATIC ${PROJECT_SOURCE_DIR}/cmake/test_main.cc)
    target_link_libraries(kestova_test_main PUBLIC GTest::gmock GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestova_test_main)
  # Each test carries its program's name as a label (ctest -L server_grpc_test).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES LABELS ${name})
endfunction()

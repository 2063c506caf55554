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
#
#   kestova_fuzz(<name> SOURCES <x>_fuzz.cc ... [DEPS ...] CORPUS <dir> [DICT <file>])
#       A fuzz target: the sources define LLVMFuzzerTestOneInput. The target
#       fuzz_<name> (part of the default build) is the program
#       ${PROJECT_BINARY_DIR}/fuzz/<name>. In the normal build the body links a
#       plain replay main (cmake/fuzz_replay_main.cc); with -DKESTOVA_FUZZ=ON
#       (clang) it links libFuzzer instead, and all code is compiled with
#       libFuzzer's coverage instrumentation. Either way CTest runs
#       fuzz_replay_<name> (label "fuzz"): the program over every file of
#       CORPUS, so a fixed crash stays fixed. CORPUS and DICT are relative to
#       the calling folder. ${PROJECT_BINARY_DIR}/fuzz/targets.txt lists one
#       target a line: "<name> <absolute corpus dir> <absolute dict file or ->".

#   Every C++ unit of a module, test or fuzz target starts from a precompiled
#   header (KESTOVA_PCH, on by default): the standard library headers that
#   nearly every unit includes, and for tests also GoogleTest and GoogleMock.
#   Each set is compiled once, in a host target, and reused by all. gRPC,
#   protobuf and Boost.Asio/Beast stay out: fewer than one unit in eight
#   includes them, and a set that carries them makes every other unit load
#   a header several times larger than the code it compiles.

#   With clang the sets are off by default: a clang precompiled header names
#   the folder it was made in and is refused in any other, so a set that
#   ccache serves from another clone's build cannot be used, and every unit
#   built on a clone's own set misses the entries of all other clones. The
#   sanitizer stages, the clang builds, gain far more from the compiler cache
#   of earlier clones than from the sets.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kestova_pch_default OFF)
else()
  set(kestova_pch_default ON)
endif()
option(KESTOVA_PCH "Start every unit from a precompiled set of common headers" ${kestova_pch_default})
set(KESTOVA_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# kestova_use_pch(<target> std|test): the target's C++ units use that set.
function(kestova_use_pch target set)
  if(NOT KESTOVA_PCH)
    return()
  endif()
  set(host kestova_pch_${set})
  if(NOT TARGET ${host})
    add_library(${host} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
    set(headers ${KESTOVA_PCH_STD})
    if(set STREQUAL "test")
      # GoogleTest's definitions (GTEST_HAS_PTHREAD) must match its users'.
      target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest)
      list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

function(kestova_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestova_${name} STATIC ${ARG_SOURCES})
  add_library(kestova::${name} ALIAS kestova_${name})
  target_include_directories(kestova_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/modules ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestova_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kestova_use_pch(kestova_${name} std)
endfunction()

function(kestova_test name)
  if(NOT KESTOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TARGET kestova_test_main)
    # Sets the fixed test time zone, then runs the tests.
    add_library(kestova_test_main STATIC ${PROJECT_SOURCE_DIR}/cmake/test_main.cc)
    target_link_libraries(kestova_test_main PUBLIC GTest::gmock GTest::gtest OpenSSL::Crypto)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestova_test_main)
  set_property(GLOBAL APPEND PROPERTY KESTOVA_TEST_TARGETS ${name})
  kestova_use_pch(${name} test)
  # Each test carries its program's name as a label (ctest -L server_grpc_test),
  # and any LABELS given (ctest -L load runs the heavy ones alone).
  set(labels ${name} ${ARG_LABELS})
  string(REPLACE ";" "\\;" labels "${labels}")
  # Listing a test program's cases starts it once; on a loaded machine (or
  # under the sanitizers) that takes longer than CMake's default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${labels})
endfunction()

option(KESTOVA_FUZZ "Link the fuzz targets with libFuzzer (clang only)" OFF)
if(KESTOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KESTOVA_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage for libFuzzer's guidance in every target; fuzz programs add its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(KESTOVA_FUZZ_DIR ${PROJECT_BINARY_DIR}/fuzz)
set_property(GLOBAL PROPERTY KESTOVA_FUZZ_LINES "")

function(kestova_fuzz name)
  if(NOT KESTOVA_BUILD_TESTS AND NOT KESTOVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "kestova_fuzz(${name}): SOURCES and CORPUS are required")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  if(NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "kestova_fuzz(${name}): no corpus folder ${ARG_CORPUS}")
  endif()
  set(dict "-")
  if(ARG_DICT)
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE dict)
    if(NOT EXISTS ${dict})
      message(FATAL_ERROR "kestova_fuzz(${name}): no dictionary ${dict}")
    endif()
  endif()

  add_executable(fuzz_${name} ${ARG_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${KESTOVA_FUZZ_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTOVA_TEST_TARGETS fuzz_${name})
  kestova_use_pch(fuzz_${name} std)
  if(KESTOVA_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT TARGET kestova_fuzz_replay_main)
      add_library(kestova_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    endif()
    target_link_libraries(fuzz_${name} PRIVATE kestova_fuzz_replay_main)
  endif()

  # -runs=0: libFuzzer runs the corpus once and stops; the replay main skips it.
  add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} -runs=0 ${ARG_CORPUS})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)

  set_property(GLOBAL APPEND_STRING PROPERTY KESTOVA_FUZZ_LINES "${name} ${ARG_CORPUS} ${dict}\n")
endfunction()

# Writes ${PROJECT_BINARY_DIR}/fuzz/targets.txt and makes kestova_tests once
# every folder has been read.
function(kestova_write_fuzz_targets)
  get_property(lines GLOBAL PROPERTY KESTOVA_FUZZ_LINES)
  file(CONFIGURE OUTPUT ${KESTOVA_FUZZ_DIR}/targets.txt CONTENT "${lines}" @ONLY)
  get_property(tests GLOBAL PROPERTY KESTOVA_TEST_TARGETS)
  add_custom_target(kestova_tests)
  if(tests)
    add_dependencies(kestova_tests ${tests})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kestova_write_fuzz_targets)

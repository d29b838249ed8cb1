# Build settings and helper functions shared by every component.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_compile_options(-Wall -Wextra)

# Line tables are enough for sanitizer reports and backtraces, and keep the many statically linked test
# programs small; full debug info is for a debugging session.
option(ORVELLO_FULL_DEBUG_INFO "Full debug info instead of line tables in RelWithDebInfo builds" OFF)
if(NOT ORVELLO_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

if(ORVELLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks on every pointer use (null, alignment, object size, pointer
  # arithmetic) and on every virtual call and indirect call took a third of a source's compile time;
  # the address checks cover null and out-of-object accesses. Arithmetic, shifts, bounds, enums,
  # bools, float conversions and unreachable code stay checked.
  add_compile_options(-fno-sanitize=null,alignment,object-size,pointer-overflow,vptr)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# ThreadSanitizer finds data races between the threads a picture passes through (capture, encode, the
# engine, the transport's workers). It cannot be combined with AddressSanitizer, so it is a build of
# its own; CI builds only the tests of the picture's path with it. Its suppressions
# (cmake/tsan_suppressions.txt) name only reports inside third-party libraries built without it.
if(ORVELLO_TSAN)
  if(ORVELLO_SANITIZE OR ORVELLO_FUZZ)
    message(FATAL_ERROR "ORVELLO_TSAN cannot be combined with ORVELLO_SANITIZE or ORVELLO_FUZZ")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVELLO_TSAN needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A sanitized test build made with clang also builds every fuzz target as a libFuzzer program over the
# same libraries, so one build serves the tests, the seed replays and the fuzz smoke runs. Edge
# counters in every object guide the fuzzer at little cost; the comparison tracing that a dedicated
# fuzzing build (ORVELLO_FUZZ) adds stays there.
set(ORVELLO_FUZZ_SMOKE OFF)
if(ORVELLO_SANITIZE AND ORVELLO_TESTS AND NOT ORVELLO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ORVELLO_FUZZ_SMOKE ON)
  add_compile_options(-fsanitize-coverage=inline-8bit-counters,pc-table)
endif()

# Sanitized and fuzzing builds are for finding faults, not for speed: -O1 keeps the reports readable and
# compiles about a third faster than -O2 with the instrumentation (the test suite's build is the longest
# part of a CI run).
if(ORVELLO_SANITIZE OR ORVELLO_FUZZ OR ORVELLO_TSAN)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1>)
endif()

if(ORVELLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVELLO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVELLO_TESTS AND NOT ORVELLO_FUZZ)
  find_package(GTest REQUIRED)
endif()

set_property(GLOBAL PROPERTY ORVELLO_FUZZERS "")

# orvello_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#              [PROCESSORS <n>])
# One test binary, registered as one CTest test. LABELS default to "unit". PROCESSORS is how many cores
# the test keeps busy (ctest -j counts it), for a test that runs several programs at once.
function(orvello_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ORVELLO_TESTS OR ORVELLO_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ORVELLO_SANITIZE)
    # A test's own sources build unoptimised and without the undefined-behaviour checks, which stay in
    # the code under test: together they took three quarters of a test source's compile time. The
    # address checks stay everywhere.
    target_compile_options(${T_NAME} PRIVATE -O0 -fno-sanitize=undefined)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(ORVELLO_TSAN)
    # A report fails the test (ThreadSanitizer's exit status once the program ends).
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan_suppressions.txt second_deadlock_stack=1")
  endif()
  if(T_PROCESSORS)
    set_tests_properties(${T_NAME} PROPERTIES PROCESSORS ${T_PROCESSORS})
  endif()
endfunction()

# orvello_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>] [OPTIONS <flags...>])
# A libFuzzer target (LLVMFuzzerTestOneInput). With ORVELLO_FUZZ it links libFuzzer; otherwise it links a
# small replay driver and runs as a unit test over its seed corpus, so the target always compiles and its
# seeds never crash. OPTIONS are libFuzzer flags for its smoke run, such as -max_len=65536 for a target
# whose faults need inputs longer than libFuzzer's default of 4096 bytes.
function(orvello_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(ORVELLO_FUZZ OR ORVELLO_FUZZ_SMOKE)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_property(TARGET ${F_NAME} PROPERTY ORVELLO_FUZZ_OPTIONS "${F_OPTIONS}")
    set_property(GLOBAL APPEND PROPERTY ORVELLO_FUZZERS "${F_NAME}|${F_CORPUS}")
    set_property(GLOBAL APPEND PROPERTY ORVELLO_FUZZER_TARGETS ${F_NAME})
    if(ORVELLO_FUZZ_SMOKE)
      # libFuzzer runs the empty input and then every seed once with -runs=0.
      add_test(NAME ${F_NAME}_seeds COMMAND ${F_NAME} -runs=0 -rss_limit_mb=2048 ${F_CORPUS})
      set_tests_properties(${F_NAME}_seeds PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
    endif()
  elseif(ORVELLO_TESTS)
    add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}_seeds COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME}_seeds PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
  endif()
endfunction()

# orvello_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(orvello_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVELLO_BENCH OR ORVELLO_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  set_property(GLOBAL APPEND PROPERTY ORVELLO_BENCHES ${B_NAME})
endfunction()

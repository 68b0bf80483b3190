# Build helpers shared by every module.

# Warnings are errors in every build, so a warning never waits for CI to be seen.
set(ZENTARI_WARNINGS -Wall -Wextra -Wshadow -Werror -Wno-missing-field-initializers)
# GCC 12 reports out-of-bounds copies inside std::string concatenation at -O2
# that cannot happen (its bug 105329); tests build many such strings.
set(ZENTARI_TEST_WARNINGS ${ZENTARI_WARNINGS} -Wno-array-bounds -Wno-stringop-overflow)

if(ZENTARI_SANITIZE STREQUAL "address")
  # The vptr check needs RTTI, which the firmware code is built without: a test
  # calling through a firmware interface would be reported for a sound object.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # Through ASan's instrumentation GCC 12 loses track of the std::function members
  # inside std::regex and calls them maybe uninitialised; the other builds keep it.
  list(APPEND ZENTARI_TEST_WARNINGS -Wno-maybe-uninitialized)
elseif(ZENTARI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZENTARI_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown ZENTARI_SANITIZE value '${ZENTARI_SANITIZE}'")
endif()

# Firmware code must build for the device, which has neither exceptions nor RTTI.
set(ZENTARI_PORTABLE_FLAGS -fno-exceptions -fno-rtti)

# zentari_library(name [HOST] SOURCES ... [DEPS ...] [INCLUDES ...])
# Portable libraries (the default) compile without exceptions and RTTI; HOST marks
# code under targets/host or tools that may use the host platform freely.
function(zentari_library name)
  cmake_parse_arguments(ARG "HOST;INTERFACE" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZENTARI_WARNINGS})
  if(NOT ARG_HOST)
    target_compile_options(${name} PRIVATE ${ZENTARI_PORTABLE_FLAGS})
    add_dependencies(zentari_portable_libraries ${name})
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# On a target whose programs do not run here, tests, benchmarks and host programs
# are declared but never built, so module files may still set their properties.
# A macro: its return() leaves the calling function.
macro(zentari_skip_unless_runs_here name)
  if(NOT ZENTARI_TARGET_RUNS_HERE)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
endmacro()

# zentari_host_program(name SOURCES ... [DEPS ...])
# A program for the build machine (frame dumps, helpers of tests and benchmarks).
function(zentari_host_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  zentari_skip_unless_runs_here(${name})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZENTARI_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zentari_test(name SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable, one CTest entry. The host test main brings up the
# runtime before the tests run.
function(zentari_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  zentari_skip_unless_runs_here(${name})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZENTARI_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zentari_test_main GTest::gtest GTest::gmock)
  # GoogleTest's headers dominate a test file's compile time; parse them once.
  target_precompile_headers(${name} REUSE_FROM zentari_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(zentari_tsan_tests ${name})
  endif()
endfunction()

# zentari_benchmark(name SOURCES ... [DEPS ...])
function(zentari_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  zentari_skip_unless_runs_here(${name})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZENTARI_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zentari_bench_main benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Build settings shared by every target of the project.

set(VELTRANO_MIX_START "618033988" CACHE STRING
    "Start value of the key-setup mixing generator (0 to 999999999); builds that share ciphertext must share it")
if(NOT VELTRANO_MIX_START MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$")
  message(FATAL_ERROR
    "VELTRANO_MIX_START is '${VELTRANO_MIX_START}': it must be a whole number from 0 to 999999999, "
    "written without sign or leading zeros")
endif()

option(VELTRANO_BUILD_TESTS "Build the test suite" ${PROJECT_IS_TOP_LEVEL})
option(VELTRANO_BUILD_TOOLS "Build the veltrano command (needs CLI11) and its manual page" ON)
if(VELTRANO_BUILD_TESTS AND NOT VELTRANO_BUILD_TOOLS AND NOT WIN32)
  message(FATAL_ERROR "VELTRANO_BUILD_TESTS needs VELTRANO_BUILD_TOOLS: the tests run the command")
endif()
option(VELTRANO_WERROR "Treat warnings in the project's own code as errors" OFF)
set(VELTRANO_SANITIZE "" CACHE STRING "Sanitizers for every target, for example address;undefined")

# Warnings and sanitizers for the project's own targets.
function(veltrano_target_defaults target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(VELTRANO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# A fuzzing build: every target gets libFuzzer's coverage, and the fuzz
# targets link libFuzzer's main instead of the corpus replay.
option(VELTRANO_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
set(VELTRANO_FUZZ_SECONDS "60" CACHE STRING "How long each fuzz target runs in a fuzzing build's tests")
if(VELTRANO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRANO_FUZZ needs clang: libFuzzer ships with it")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignorelist.txt)
endif()

if(VELTRANO_SANITIZE)
  list(JOIN VELTRANO_SANITIZE "," _veltrano_sanitizers)
  add_compile_options(-fsanitize=${_veltrano_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_veltrano_sanitizers})
endif()

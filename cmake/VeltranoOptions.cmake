# Every option of the build, with what it does, in one place; then the
# settings they make for every target. Set them with -D on the configure
# line or in CMakePresets.json.
#
# Where Veltrano is a subproject (add_subdirectory from another project),
# its tests, command, Python module, benchmarks and install rules are off
# unless asked for: the parent gets the libraries, Veltrano::veltrano and
# Veltrano::veltrano_cpp, alone.
#
# Programs found on the machine are cached too, where they are used; set one
# to use another: VELTRANO_MCS (bindings/, Mono's C# compiler), VELTRANO_MONO
# and VELTRANO_FPC (tests/bindings/), VELTRANO_CLANG and VELTRANO_LLD_LINK
# (tests/win32/, the MSVC-mode host), VELTRANO_LLVM_DLLTOOL (WindowsDll.cmake),
# VELTRANO_EMULATOR_PROGRAM (tests/, a cross build's emulator, from the
# toolchain's CMAKE_CROSSCOMPILING_EMULATOR). The toolchain files
# (cmake/toolchains/) set VELTRANO_WINE_* and VELTRANO_EMULATOR_ARGV0_OPTION
# for their builds; they are facts of the toolchain, not options.

# --- The cipher --------------------------------------------------------------

# Every key table, and so every ciphertext, depends on it (docs/hacking.md).
set(VELTRANO_MIX_START "618033988" CACHE STRING
    "Start value of the key-setup mixing generator (0 to 999999999); builds that share ciphertext must share it")
if(NOT VELTRANO_MIX_START MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$")
  message(FATAL_ERROR
    "VELTRANO_MIX_START is '${VELTRANO_MIX_START}': it must be a whole number from 0 to 999999999, "
    "written without sign or leading zeros")
endif()

# --- What is built -------------------------------------------------------------
# The libraries (the engine, the C library or Veltrano.dll, the C++ library
# on Linux) and the .NET assembly (where Mono's mcs is found) always are.

option(VELTRANO_BUILD_TESTS "Build the test suite and the fuzz targets (needs GoogleTest and the command)"
       ${PROJECT_IS_TOP_LEVEL})
option(VELTRANO_BUILD_TOOLS "Build the veltrano command (needs CLI11) and its manual page" ${PROJECT_IS_TOP_LEVEL})
if(VELTRANO_BUILD_TESTS AND NOT VELTRANO_BUILD_TOOLS AND NOT WIN32)
  message(FATAL_ERROR "VELTRANO_BUILD_TESTS needs VELTRANO_BUILD_TOOLS: the tests run the command")
endif()
# The default preset builds and tests it; python/setup.py builds it for pip.
option(VELTRANO_BUILD_PYTHON
       "Build the Python module (Linux; needs Python's headers and pybind11, and pytest for its tests)" OFF)
# The default and win32 presets build them.
option(VELTRANO_BUILD_BENCHMARKS "Build the benchmarks (native: needs Google Benchmark and OpenSSL)" OFF)
# The C++ face's Windows pieces (src/cpp/win32/) and their tests under
# Wine, ahead of the command's port: a Windows build with the posix-thread
# MinGW-w64 compilers (the win32-cpp and win64-cpp presets) makes them, and
# runs their tests instead of the DLL's, which the win32 and win64 presets
# keep building with the win32-thread compilers.
option(VELTRANO_WINDOWS_CPP
       "Windows: build the C++ face's Windows pieces and their tests (needs the posix-thread MinGW-w64 compilers)"
       OFF)
option(VELTRANO_INSTALL
       "Make the install rules: libraries, headers, command, manual page, CMake package, pkg-config files"
       ${PROJECT_IS_TOP_LEVEL})

# --- Checks of the build ---------------------------------------------------------

option(VELTRANO_WERROR "Treat warnings in the project's own code as errors (the presets turn it on)" OFF)
set(VELTRANO_SANITIZE "" CACHE STRING "Sanitizers for every target, for example address;undefined")
option(VELTRANO_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
set(VELTRANO_FUZZ_SECONDS "60" CACHE STRING "How long each fuzz target runs in a fuzzing build's tests")

# --- Where things are found ----------------------------------------------------------

set(VELTRANO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, which a cross build compiles (it has no GoogleTest package)")
set(VELTRANO_NET_REFERENCES /usr/lib/mono/4.6.2-api CACHE PATH
    "The .NET Framework 4.6.2 reference assemblies that Veltrano.Net.dll is compiled against")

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

# A Windows image of the posix-thread builds (the command, the .NET file
# calls' library): Windows Vista and later, which their thread runtime needs,
# said by the subsystem version rather than by a missing import at start;
# ASLR and DEP, high-entropy ASLR on x64; no symbol table.
function(veltrano_windows_image target)
  target_link_options(${target} PRIVATE
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--strip-all)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
  endif()
endfunction()

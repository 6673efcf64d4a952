# The documents may show the version by example (an output, a file name, a
# find_package call); each such example must be the project's version, so a
# bump in project() that forgets a document fails here.
#   cmake -DSOURCE_DIR=... -DVERSION=1.2.3 -DVERSION_SHORT=1.02 -P check_doc_versions.cmake
cmake_minimum_required(VERSION 3.25)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

# What each form of an example must say: a regular expression whose group
# is the version, and the value that group must have.
set(forms
  "Veltrano-w Version ([0-9]+\\.[0-9]+)" "${VERSION_SHORT}"
  "Veltrano-w Ver([0-9]+\\.[0-9]+)" "${VERSION_SHORT}"
  "veltrano ([0-9]+\\.[0-9]+\\.[0-9]+) \\(library" "${VERSION}"
  "__version__[^\n\"]*\"([0-9]+\\.[0-9]+\\.[0-9]+)\"" "${VERSION}"
  "Veltrano-([0-9]+\\.[0-9]+\\.[0-9]+)-windows\\.zip" "${VERSION}"
  "Veltrano\\.([0-9]+\\.[0-9]+\\.[0-9]+)\\.nupkg" "${VERSION}"
  "--version ([0-9]+\\.[0-9]+\\.[0-9]+)" "${VERSION}"
  "Include=\"Veltrano\" Version=\"([0-9]+\\.[0-9]+\\.[0-9]+)\"" "${VERSION}"
  # A minimum version: right while its major number is the project's.
  "find_package\\(Veltrano ([0-9]+)[.0-9]* REQUIRED\\)" "${major}")

file(GLOB documents RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/README.md ${SOURCE_DIR}/python/README.md ${SOURCE_DIR}/docs/*.md
  ${SOURCE_DIR}/include/* ${SOURCE_DIR}/bindings/*.cs ${SOURCE_DIR}/bindings/*.pas
  ${SOURCE_DIR}/bindings/*.bas ${SOURCE_DIR}/packaging/windows/*
  ${SOURCE_DIR}/cmake/package-windows.cmake ${SOURCE_DIR}/tests/win32/pe_facts.py)
set(stale "")
set(examples 0)
foreach(document IN LISTS documents)
  file(READ ${SOURCE_DIR}/${document} text)
  set(rest ${forms})
  while(rest)
    list(POP_FRONT rest pattern expected)
    string(REGEX MATCHALL "${pattern}" found "${text}")
    foreach(example IN LISTS found)
      string(REGEX MATCH "${pattern}" _ "${example}")
      math(EXPR examples "${examples} + 1")
      if(NOT CMAKE_MATCH_1 STREQUAL expected)
        string(APPEND stale "\n  ${document}: '${example}' (the project's is ${expected})")
      endif()
    endforeach()
  endwhile()
endforeach()
if(stale)
  message(FATAL_ERROR "examples that do not show the project's version ${VERSION}:${stale}")
endif()
if(examples EQUAL 0)
  message(FATAL_ERROR "no version examples found under ${SOURCE_DIR}: the forms above are stale")
endif()
message(STATUS "${examples} version examples agree with ${VERSION}")

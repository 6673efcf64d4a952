# The Windows zip as a user gets it: written from this build alone by
# cmake/package-windows.cmake, unpacked, its checksums checked, and the
# project in tests/consumer configured against it with the MinGW toolchain
# of this architecture, built, and run under Wine. The NuGet package of
# this build alone is written beside it and its layout checked, and both
# carry the licence.
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DTOOLCHAIN= -DGENERATOR= -DARCH=
#              -DWINE_RUN="run;args" -DWINE_PREFIX= -DPYTHON= -DVERSION= -DVERSION_SHORT=
#              -P package_consumer.cmake
# VERSION (1.2.3) and VERSION_SHORT (1.02) are the project's.
cmake_policy(VERSION 3.25)
set(work ${BUILD_DIR}/package-test)
set(root ${work}/unpacked)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${root})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("packaging" ${CMAKE_COMMAND} -DBUILD_DIRS=${BUILD_DIR} -DOUTPUT=${work}/Veltrano-windows.zip
    -DNUGET=${work}/Veltrano.nupkg -P ${SOURCE_DIR}/cmake/package-windows.cmake)
run("checking the NuGet package" ${PYTHON} ${SOURCE_DIR}/tests/bindings/check_nupkg.py
    ${work}/Veltrano.nupkg --version ${VERSION} --runtimes win-${ARCH} --libraries Veltrano.dll)
run("checking the licence" ${PYTHON} ${SOURCE_DIR}/tests/packages/check_licence.py ${SOURCE_DIR}/LICENSE
    ${work}/Veltrano-windows.zip ${work}/Veltrano.nupkg)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${work}/Veltrano-windows.zip
                WORKING_DIRECTORY ${root} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "unpacking failed")
endif()

foreach(f include/veltrano.h ${ARCH}/Veltrano.dll ${ARCH}/Veltrano.lib ${ARCH}/Veltrano.def
          ${ARCH}/Veltrano.map bindings/Veltrano.Net.dll bindings/Veltrano.Net.xml
          bindings/Veltrano.cs bindings/KeyStream.cs bindings/VeltranoStream.cs
          bindings/Veltrano.pas bindings/Veltrano.bas
          cmake/VeltranoConfig.cmake cmake/VeltranoConfigVersion.cmake README.txt LICENSE.txt SHA256SUMS)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "the zip has no ${f}")
  endif()
endforeach()
file(STRINGS ${root}/SHA256SUMS sums)
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
list(LENGTH files count)
list(LENGTH sums summed)
math(EXPR summed "${summed} + 1")
if(NOT count EQUAL summed)
  message(FATAL_ERROR "SHA256SUMS covers ${summed} of ${count} files")
endif()
foreach(line IN LISTS sums)
  string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _ "${line}")
  file(SHA256 ${root}/${CMAKE_MATCH_2} hash)
  if(NOT hash STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "SHA256SUMS: ${CMAKE_MATCH_2} does not match")
  endif()
endforeach()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${work}/consumer
    -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DVeltrano_DIR=${root}/cmake -DEXPECTED_PREFIX=${root} -DEXPECTED_VERSION=${VERSION})
run("building the consumer" ${CMAKE_COMMAND} --build ${work}/consumer)
set(ENV{WINEPATH} ${root}/${ARCH})
run("running the consumer" ${WINE_RUN} ${WINE_PREFIX} ${work}/consumer/consumer_c.exe)
string(FIND "${output}" "Veltrano-w Version ${VERSION_SHORT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the consumer printed: ${output}")
endif()
message(STATUS "the ${ARCH} zip builds and runs a CMake project: ${output}")

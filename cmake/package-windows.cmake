# Writes the Windows zip from one or both Windows builds (the win32 and
# win64 presets):
#
#   cmake -DBUILD_DIRS="build/win32;build/win64" -DOUTPUT=build/windows/Veltrano-1.0.0-windows.zip
#         -P cmake/package-windows.cmake
#
# The zip holds include/veltrano.h; x86/ and x64/, each with Veltrano.dll,
# Veltrano.lib, Veltrano.def and Veltrano.map; bindings/; cmake/ with
# VeltranoConfig.cmake and its version file; README.txt; and SHA256SUMS
# over every other file. Each build says what it contributes in its
# windows-package.cmake.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIRS OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIRS=dir[;dir] -DOUTPUT=file.zip -P package-windows.cmake")
endif()

get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
get_filename_component(out_name "${OUTPUT}" NAME_WLE)
set(stage "${out_dir}/${out_name}")
file(REMOVE_RECURSE "${stage}")
file(REMOVE "${OUTPUT}")

set(version "")
set(archs "")
foreach(dir IN LISTS BUILD_DIRS)
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(NOT EXISTS "${dir}/windows-package.cmake")
    message(FATAL_ERROR "${dir} is no configured Windows build (no windows-package.cmake)")
  endif()
  include("${dir}/windows-package.cmake")
  if(VELTRANO_PACKAGE_ARCH IN_LIST archs)
    message(FATAL_ERROR "two builds for ${VELTRANO_PACKAGE_ARCH}")
  endif()
  # Both DLLs must read each other's ciphertext and carry one version.
  if(version AND NOT "${version};${mix_start}" STREQUAL
     "${VELTRANO_PACKAGE_VERSION};${VELTRANO_PACKAGE_MIX_START}")
    message(FATAL_ERROR "the builds differ in version or mixing start value")
  endif()
  set(version ${VELTRANO_PACKAGE_VERSION})
  set(mix_start ${VELTRANO_PACKAGE_MIX_START})
  set(source ${VELTRANO_PACKAGE_SOURCE_DIR})
  list(APPEND archs ${VELTRANO_PACKAGE_ARCH})
  foreach(f IN LISTS VELTRANO_PACKAGE_FILES)
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${f} is missing: build ${dir} first")
    endif()
  endforeach()
  file(COPY ${VELTRANO_PACKAGE_FILES} DESTINATION "${stage}/${VELTRANO_PACKAGE_ARCH}")
endforeach()

file(COPY "${source}/include/veltrano.h" DESTINATION "${stage}/include")
file(COPY "${source}/bindings/" DESTINATION "${stage}/bindings")
file(COPY "${source}/packaging/windows/VeltranoConfig.cmake" DESTINATION "${stage}/cmake")
include(CMakePackageConfigHelpers)
# One version file for both architectures: the config picks the folder.
write_basic_package_version_file("${stage}/cmake/VeltranoConfigVersion.cmake"
  VERSION ${version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(VELTRANO_VERSION ${version})
set(VELTRANO_MIX_START ${mix_start})
configure_file("${source}/packaging/windows/README.txt.in" "${stage}/README.txt"
               @ONLY NEWLINE_STYLE CRLF)

file(GLOB_RECURSE files RELATIVE "${stage}" "${stage}/*")
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${stage}/${f}" hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE "${stage}/SHA256SUMS" "${sums}")
list(APPEND files SHA256SUMS)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${OUTPUT}" --format=zip -- ${files}
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing ${OUTPUT} failed")
endif()
list(JOIN archs ", " archs)
message(STATUS "Wrote ${OUTPUT} (${archs})")

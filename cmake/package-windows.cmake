# Writes the Windows zip and the NuGet package from the Windows builds (the
# win32 and win64 presets) and native Linux builds (the default and aarch64
# presets, for the package's libVeltrano.so and libVeltranoNet.so), with the
# command and the package's VeltranoNet.dll from the Windows command builds
# (the win32-cpp and win64-cpp presets):
#
#   cmake -DBUILD_DIRS="build/win32;build/win64;build/default;build/aarch64"
#         -DCOMMAND_DIRS="build/win32-cpp;build/win64-cpp"
#         -DOUTPUT=build/windows/Veltrano-1.0.0-windows.zip
#         -DNUGET=build/windows/Veltrano.1.0.0.nupkg -P cmake/package-windows.cmake
#
# The zip holds include/veltrano.h; x86/ and x64/, each with Veltrano.dll,
# Veltrano.lib, Veltrano.def and Veltrano.map, and veltrano.exe where a
# command build of that architecture is given; bindings/ with
# Veltrano.Net.dll and its XML documentation, its C# sources, Veltrano.pas
# and Veltrano.bas; cmake/ with VeltranoConfig.cmake and its version file;
# README.txt and LICENSE.txt; and SHA256SUMS over every other file. The
# package holds Veltrano.nuspec, [Content_Types].xml, _rels/.rels,
# README.md, LICENSE.txt, lib/<tfm>/ with the assembly, build/<tfm>/ with
# Veltrano.targets and Veltrano.Net.dll.config, and runtimes/<rid>/native/
# with the native libraries the builds give for each runtime. Either may be left out; each takes what the builds given
# have. Each build says what it contributes in its windows-package.cmake
# (Windows builds) and dotnet-package.cmake.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIRS OR NOT (OUTPUT OR NUGET))
  message(FATAL_ERROR "usage: cmake -DBUILD_DIRS=dir[;dir...] [-DOUTPUT=file.zip] [-DNUGET=file.nupkg] -P package-windows.cmake")
endif()

# The absolute path of the file named in output_var, set back into it, and
# in stage_var an empty folder beside it, named after it, to gather its
# files in; the file itself is removed.
function(veltrano_stage output_var stage_var)
  get_filename_component(output "${${output_var}}" ABSOLUTE)
  get_filename_component(dir "${output}" DIRECTORY)
  get_filename_component(name "${output}" NAME_WLE)
  file(REMOVE_RECURSE "${dir}/${name}")
  file(REMOVE "${output}")
  set(${output_var} "${output}" PARENT_SCOPE)
  set(${stage_var} "${dir}/${name}" PARENT_SCOPE)
endfunction()

# A zip of the files, named relative to dir, in the order given.
function(veltrano_zip dir output)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${output}" --format=zip -- ${ARGN}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "writing ${output} failed")
  endif()
endfunction()

set(version "")
set(mix_start "")
set(windows_dirs "")
set(assembly "")
set(runtimes "")
# The command builds (the C++ face for Windows) give the package their
# VeltranoNet.dll, beside the C DLL of the Windows builds.
set(dotnet_dirs "")
foreach(dir IN LISTS BUILD_DIRS COMMAND_DIRS)
  get_filename_component(dir "${dir}" ABSOLUTE)
  list(APPEND dotnet_dirs "${dir}")
endforeach()
foreach(dir IN LISTS dotnet_dirs)
  if(EXISTS "${dir}/windows-package.cmake" AND NOT EXISTS "${dir}/windows-command.cmake")
    list(APPEND windows_dirs "${dir}")
  elseif(NOT EXISTS "${dir}/dotnet-package.cmake")
    message(FATAL_ERROR "${dir} is no configured build (no windows-package.cmake, no dotnet-package.cmake)")
  endif()
  if(NOT EXISTS "${dir}/dotnet-package.cmake")
    message(FATAL_ERROR "${dir} has no Veltrano.Net.dll: configure it where Mono's mcs and mono-devel are installed")
  endif()
  include("${dir}/dotnet-package.cmake")
  # Every build must read the others' ciphertext and carry one version. A
  # Windows build's windows-package.cmake has the same two as its
  # dotnet-package.cmake.
  if(version AND NOT "${version};${mix_start}" STREQUAL "${VELTRANO_DOTNET_VERSION};${VELTRANO_DOTNET_MIX_START}")
    message(FATAL_ERROR "the builds differ in version or mixing start value")
  endif()
  set(version ${VELTRANO_DOTNET_VERSION})
  set(mix_start ${VELTRANO_DOTNET_MIX_START})
  set(source ${VELTRANO_DOTNET_SOURCE_DIR})
  foreach(f IN LISTS VELTRANO_DOTNET_ASSEMBLY VELTRANO_DOTNET_NATIVE)
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${f} is missing: build ${dir} first")
    endif()
  endforeach()
  # Every build compiles the same managed sources: the first one serves.
  if(NOT assembly)
    set(assembly ${VELTRANO_DOTNET_ASSEMBLY})
    set(tfm ${VELTRANO_DOTNET_TFM})
    set(authors "${VELTRANO_DOTNET_AUTHORS}")
    set(copyright "${VELTRANO_DOTNET_COPYRIGHT}")
  endif()
  # A runtime's libraries may come from several builds, each file from one.
  if(VELTRANO_DOTNET_RID AND VELTRANO_DOTNET_NATIVE)
    if(VELTRANO_DOTNET_SANITIZE)
      message(FATAL_ERROR "${dir} is a sanitized build: its library is for tests, not for the package")
    endif()
    set(rid ${VELTRANO_DOTNET_RID})
    if(NOT rid IN_LIST runtimes)
      list(APPEND runtimes ${rid})
    endif()
    foreach(f name IN ZIP_LISTS VELTRANO_DOTNET_NATIVE VELTRANO_DOTNET_NATIVE_NAME)
      if(name IN_LIST native_names_${rid})
        message(FATAL_ERROR "two builds give ${rid}'s ${name}")
      endif()
      list(APPEND native_${rid} "${f}")
      list(APPEND native_names_${rid} "${name}")
    endforeach()
  endif()
endforeach()

if(NUGET)
  veltrano_stage(NUGET stage)
  set(VELTRANO_VERSION ${version})
  set(VELTRANO_AUTHORS "${authors}")
  set(VELTRANO_COPYRIGHT "${copyright}")
  configure_file("${source}/packaging/nuget/Veltrano.nuspec.in" "${stage}/Veltrano.nuspec" @ONLY)
  configure_file("${source}/packaging/nuget/Content_Types.xml" "${stage}/[Content_Types].xml" COPYONLY)
  configure_file("${source}/packaging/nuget/rels.xml" "${stage}/_rels/.rels" COPYONLY)
  configure_file("${source}/packaging/nuget/Veltrano.targets" "${stage}/build/${tfm}/Veltrano.targets" COPYONLY)
  configure_file("${source}/packaging/nuget/Veltrano.Net.dll.config" "${stage}/build/${tfm}/Veltrano.Net.dll.config"
                 COPYONLY)
  # The readme that package browsers show, and the licence's text, which
  # the manifest's expression alone does not carry.
  configure_file("${source}/packaging/nuget/README.md.in" "${stage}/README.md" @ONLY)
  configure_file("${source}/LICENSE" "${stage}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)
  file(COPY ${assembly} DESTINATION "${stage}/lib/${tfm}")
  set(files "Veltrano.nuspec;[Content_Types].xml;_rels/.rels;README.md;LICENSE.txt;build/${tfm}/Veltrano.targets"
            "build/${tfm}/Veltrano.Net.dll.config")
  foreach(f IN LISTS assembly)
    get_filename_component(name "${f}" NAME)
    list(APPEND files "lib/${tfm}/${name}")
  endforeach()
  foreach(rid IN LISTS runtimes)
    foreach(f name IN ZIP_LISTS native_${rid} native_names_${rid})
      set(to "runtimes/${rid}/native/${name}")
      configure_file("${f}" "${stage}/${to}" COPYONLY)
      list(APPEND files "${to}")
    endforeach()
  endforeach()
  veltrano_zip("${stage}" "${NUGET}" ${files})
  list(JOIN runtimes ", " names)
  message(STATUS "Wrote ${NUGET} (${names})")
endif()

if(NOT OUTPUT)
  return()
endif()
if(NOT windows_dirs)
  message(FATAL_ERROR "the zip needs a Windows build (win32 or win64) among ${BUILD_DIRS}")
endif()
veltrano_stage(OUTPUT stage)

set(archs "")
foreach(dir IN LISTS windows_dirs)
  include("${dir}/windows-package.cmake")
  list(APPEND archs ${VELTRANO_PACKAGE_ARCH})
  foreach(f IN LISTS VELTRANO_PACKAGE_FILES)
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${f} is missing: build ${dir} first")
    endif()
  endforeach()
  file(COPY ${VELTRANO_PACKAGE_FILES} DESTINATION "${stage}/${VELTRANO_PACKAGE_ARCH}")
endforeach()
# veltrano.exe beside the DLL of its architecture, of the same version and
# ciphertext.
set(command_archs "")
foreach(dir IN LISTS COMMAND_DIRS)
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(NOT EXISTS "${dir}/windows-command.cmake")
    message(FATAL_ERROR "${dir} is no configured Windows command build (no windows-command.cmake)")
  endif()
  include("${dir}/windows-command.cmake")
  if(NOT "${VELTRANO_COMMAND_VERSION};${VELTRANO_COMMAND_MIX_START}" STREQUAL "${version};${mix_start}")
    message(FATAL_ERROR "${dir}: the command differs from the libraries in version or mixing start value")
  endif()
  if(NOT VELTRANO_COMMAND_ARCH IN_LIST archs OR VELTRANO_COMMAND_ARCH IN_LIST command_archs)
    message(FATAL_ERROR "${dir}: a command for ${VELTRANO_COMMAND_ARCH}, which has no DLL here or another command")
  endif()
  if(NOT EXISTS "${VELTRANO_COMMAND_FILE}")
    message(FATAL_ERROR "${VELTRANO_COMMAND_FILE} is missing: build ${dir} first")
  endif()
  list(APPEND command_archs ${VELTRANO_COMMAND_ARCH})
  file(COPY "${VELTRANO_COMMAND_FILE}" DESTINATION "${stage}/${VELTRANO_COMMAND_ARCH}")
  # And the file calls' VeltranoNet.dll, which Veltrano.Net.dll loads
  # from the same folder as Veltrano.dll.
  include("${dir}/dotnet-package.cmake")
  file(COPY ${VELTRANO_DOTNET_NATIVE} DESTINATION "${stage}/${VELTRANO_COMMAND_ARCH}")
endforeach()

file(COPY "${source}/include/veltrano.h" DESTINATION "${stage}/include")
# The C# sources stay beside the assembly, for hosts that compile them in.
file(COPY ${assembly} "${source}/bindings/Veltrano.cs" "${source}/bindings/KeyStream.cs"
     "${source}/bindings/VeltranoStream.cs" "${source}/bindings/Veltrano.pas" "${source}/bindings/Veltrano.bas"
     DESTINATION "${stage}/bindings")
file(COPY "${source}/packaging/windows/VeltranoConfig.cmake" DESTINATION "${stage}/cmake")
include(CMakePackageConfigHelpers)
# One version file for both architectures: the config picks the folder.
write_basic_package_version_file("${stage}/cmake/VeltranoConfigVersion.cmake"
  VERSION ${version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(VELTRANO_VERSION ${version})
set(VELTRANO_MIX_START ${mix_start})
configure_file("${source}/packaging/windows/README.txt.in" "${stage}/README.txt"
               @ONLY NEWLINE_STYLE CRLF)
configure_file("${source}/LICENSE" "${stage}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)

file(GLOB_RECURSE files RELATIVE "${stage}" "${stage}/*")
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${stage}/${f}" hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE "${stage}/SHA256SUMS" "${sums}")
list(APPEND files SHA256SUMS)

veltrano_zip("${stage}" "${OUTPUT}" ${files})
list(JOIN archs ", " archs)
list(JOIN command_archs ", " command_archs)
if(command_archs)
  set(archs "${archs}; veltrano.exe for ${command_archs}")
endif()
message(STATUS "Wrote ${OUTPUT} (${archs})")

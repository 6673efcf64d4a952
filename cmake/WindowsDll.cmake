# How Veltrano.dll is linked for 32-bit (x86) and 64-bit (x64) Windows.
#
# VELTRANO_WINDOWS_ARCH  x86 or x64, the name of the architecture's folder
#                        in the Windows zip
# VELTRANO_DLL_DEF       the .def the DLL links with and that ships beside it
# veltrano_windows_dll(target)  the link options and the import library

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELTRANO_WINDOWS_ARCH x64)
  set(_veltrano_dlltool_machine i386:x86-64)
  # XP x64 and Server 2003 are Windows 5.2.
  set(_veltrano_windows_version 5 2)
  # x64 has one calling convention and no @N decoration: the same names
  # and ordinals without it.
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/Veltrano.def _veltrano_def_lines REGEX "^[^;]")
  string(CONCAT _veltrano_def "; Exports of the 64-bit Veltrano.dll: names and ordinals. x64 has a\n"
                              "; single calling convention, so the names carry no @N.\n")
  foreach(_line IN LISTS _veltrano_def_lines)
    string(REGEX REPLACE "@[0-9]+([ \t]+@)" "\\1" _line "${_line}")
    string(APPEND _veltrano_def "${_line}\n")
  endforeach()
  set(VELTRANO_DLL_DEF ${CMAKE_BINARY_DIR}/src/api/x64/Veltrano.def)
  file(CONFIGURE OUTPUT ${VELTRANO_DLL_DEF} CONTENT "${_veltrano_def}" @ONLY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/src/api/Veltrano.def)
else()
  set(VELTRANO_WINDOWS_ARCH x86)
  set(_veltrano_dlltool_machine i386)
  # Windows XP.
  set(_veltrano_windows_version 5 1)
  set(VELTRANO_DLL_DEF ${PROJECT_SOURCE_DIR}/src/api/Veltrano.def)
endif()

find_program(VELTRANO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED
             DOC "llvm-dlltool, for the import library in the short format both linkers take")

function(veltrano_windows_dll target)
  list(GET _veltrano_windows_version 0 major)
  list(GET _veltrano_windows_version 1 minor)
  # Loads on Windows XP (its imports are limited to what XP has); ASLR and
  # DEP, and the full 64-bit address space on x64; no symbol table at all;
  # a map beside the DLL for reading crash addresses.
  target_link_options(${target} PRIVATE
    -Wl,--kill-at
    -Wl,--major-subsystem-version,${major} -Wl,--minor-subsystem-version,${minor}
    -Wl,--major-os-version,${major} -Wl,--minor-os-version,${minor}
    -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--strip-all
    -Wl,-Map,$<TARGET_FILE_DIR:${target}>/Veltrano.map)
  if(VELTRANO_WINDOWS_ARCH STREQUAL "x64")
    target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VELTRANO_DLL_DEF})
  # The import library in the short format, from the .def: the MSVC-style
  # linker takes it under its defaults (SafeSEH included) and so does
  # MinGW's ld. On x86 its symbols keep the @N that stdcall callers
  # reference (-k), and each imports the undecorated name.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VELTRANO_LLVM_DLLTOOL} -m ${_veltrano_dlltool_machine} -k -d ${VELTRANO_DLL_DEF}
            -D Veltrano.dll -l $<TARGET_LINKER_FILE_NAME:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELTRANO_DLL_DEF} Veltrano.def
    WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
    VERBATIM)
  # What cmake/package-windows.cmake takes from this build for the zip.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/windows-package.cmake CONTENT
"set(VELTRANO_PACKAGE_ARCH ${VELTRANO_WINDOWS_ARCH})
set(VELTRANO_PACKAGE_VERSION ${PROJECT_VERSION})
set(VELTRANO_PACKAGE_FILES [[$<TARGET_FILE:${target}>;$<TARGET_LINKER_FILE:${target}>;$<TARGET_FILE_DIR:${target}>/Veltrano.def;$<TARGET_FILE_DIR:${target}>/Veltrano.map]])
")
endfunction()

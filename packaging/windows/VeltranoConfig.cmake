# Veltrano for Windows, from the zip: the imported target Veltrano::veltrano,
# the DLL and import library of x86/ or x64/ to match the project's pointer
# size, and include/veltrano.h.
#   find_package(Veltrano 1.0 REQUIRED)   with -DVeltrano_DIR=<zip>/cmake
#   target_link_libraries(app PRIVATE Veltrano::veltrano)
# Ship the DLL beside the program: $<TARGET_FILE:Veltrano::veltrano>.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_veltrano_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_veltrano_arch x86)
else()
  set(Veltrano_FOUND FALSE)
  set(Veltrano_NOT_FOUND_MESSAGE "Veltrano: enable the C language first, so that the pointer size is known")
  return()
endif()

get_filename_component(_veltrano_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT EXISTS "${_veltrano_root}/${_veltrano_arch}/Veltrano.dll")
  set(Veltrano_FOUND FALSE)
  set(Veltrano_NOT_FOUND_MESSAGE "Veltrano: no ${_veltrano_arch} DLL in ${_veltrano_root}")
  return()
endif()

if(NOT TARGET Veltrano::veltrano)
  add_library(Veltrano::veltrano SHARED IMPORTED)
  set_target_properties(Veltrano::veltrano PROPERTIES
    IMPORTED_LOCATION "${_veltrano_root}/${_veltrano_arch}/Veltrano.dll"
    IMPORTED_IMPLIB "${_veltrano_root}/${_veltrano_arch}/Veltrano.lib"
    INTERFACE_INCLUDE_DIRECTORIES "${_veltrano_root}/include")
endif()
unset(_veltrano_arch)
unset(_veltrano_root)

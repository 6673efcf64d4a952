# CPack's project configuration for the Debian packages
# (cmake/VeltranoDebian.cmake), read when cpack runs: each package's Depends
# from dpkg-shlibdeps over the built library and command, as Debian's own
# packages get theirs, and each one's own summary line.
#
# A cross build's libraries are this machine's i386 packages where it has
# them (the i686 preset's tests need them), else the cross toolchain's
# (/usr/<triplet>/lib): their shlibs files name libc6:arm64 or
# libgcc-s1-arm64-cross, which installed on that CPU are libc6 and
# libgcc-s1, so the suffixes go.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CPACK_VELTRANO_BINARIES})

# Each component's description starts with its package's summary; CPack
# would put the project's summary above it unless that is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")

set(_work ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
file(REMOVE_RECURSE ${_work})
# dpkg-shlibdeps reads debian/control, which a binary-only build need not fill.
file(WRITE ${_work}/debian/control "")

function(_veltrano_shlibdeps component elf)
  set(private "")
  foreach(dir IN LISTS CPACK_VELTRANO_LIBRARY_DIRS)
    list(APPEND private -l${dir})
  endforeach()
  foreach(flags "" "${private}")
    execute_process(COMMAND dpkg-shlibdeps -O ${flags} ${elf} WORKING_DIRECTORY ${_work}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0)
      break()
    endif()
  endforeach()
  if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies for ${elf}:\n${err}")
  endif()
  set(depends "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "(:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}|-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross)" ""
         depends "${depends}")
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
endfunction()

_veltrano_shlibdeps(runtime ${VELTRANO_DEB_BINARY_RUNTIME})
if(VELTRANO_DEB_BINARY_COMMAND)
  _veltrano_shlibdeps(command ${VELTRANO_DEB_BINARY_COMMAND})
endif()

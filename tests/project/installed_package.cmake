# Installs the build into PREFIX, checks the tree and its licence, then
# builds and runs a consumer project against it through find_package and
# through pkg-config.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DCONSUMER=... -DGENERATOR=... [-DSANITIZE=a,b]
#         -DVERSION=1.2.3 -DVERSION_SHORT=1.02 -DPYTHON=... -DSOURCE_DIR=...
#         [-DTOOLCHAIN=file "-DEMULATOR=program;arguments"] -P installed_package.cmake
# VERSION and VERSION_SHORT are the project's, which the installed command
# and the package's version file must carry.
# A cross build passes its toolchain file and the emulator that runs its
# programs.
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# The library with its SONAME links, the headers, the tool and its page.
file(GLOB_RECURSE pc_files ${PREFIX}/*/veltrano.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one veltrano.pc under ${PREFIX}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
foreach(path ${lib_dir}/libveltrano.so ${lib_dir}/libveltrano.so.1 ${lib_dir}/libveltrano-cpp.a
             ${lib_dir}/libveltrano-engine.a
             ${PREFIX}/include/veltrano.h ${PREFIX}/include/veltrano.hpp
             ${PREFIX}/bin/veltrano ${PREFIX}/share/man/man1/veltrano.1
             ${PREFIX}/share/doc/veltrano/docs/format.md
             ${PREFIX}/share/doc/veltrano/README.md)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
# Every link of the installed pages leads to a file that is installed
# beside them, as in the sources; those into tests/vectors/ name the kit,
# which is installed in share/veltrano/vectors.
file(GLOB_RECURSE pages ${PREFIX}/share/doc/veltrano/*.md)
foreach(page IN LISTS pages)
  file(READ ${page} text)
  get_filename_component(dir ${page} DIRECTORY)
  # Brackets out first: a list item holding one is not split by CMake.
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REGEX MATCHALL ">\\([^)#:;]+[)#]" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\(([^)#]+)[)#]$" "\\1" target "${link}")
    if(NOT target MATCHES "tests/vectors/" AND NOT EXISTS ${dir}/${target})
      message(FATAL_ERROR "${page} links to ${target}, which is not installed beside it")
    endif()
  endforeach()
endforeach()
# The known-answer kit: its checker reads the folder it is installed in,
# and its model holds to the installed vectors.
run(${PYTHON} ${PREFIX}/share/veltrano/vectors/check-vectors --self-test)
if(NOT output MATCHES "kit [^,]+, the model: [0-9]+ cases passed")
  message(FATAL_ERROR "the installed kit's checker said: ${output}")
endif()
# The licence, beside the rest of the documentation and at the end of the
# manual page.
run(${PYTHON} ${SOURCE_DIR}/tests/packages/check_licence.py ${SOURCE_DIR}/LICENSE ${PREFIX})
file(READ_SYMLINK ${lib_dir}/libveltrano.so link)
if(NOT link STREQUAL "libveltrano.so.1")
  message(FATAL_ERROR "libveltrano.so points to '${link}', not to libveltrano.so.1")
endif()
# The installed tool finds the installed library by itself.
run(${EMULATOR} ${PREFIX}/bin/veltrano --version)
if(NOT output STREQUAL "veltrano ${VERSION} (library Veltrano-w Version ${VERSION_SHORT})\n")
  message(FATAL_ERROR "unexpected version output: ${output}")
endif()

set(flags "")
if(TOOLCHAIN)
  # The prefix as a root of its own: a cross build finds packages and
  # libraries under its roots only.
  list(APPEND flags -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${PREFIX})
endif()
if(SANITIZE)
  set(san "-fsanitize=${SANITIZE}")
  list(APPEND flags -DCMAKE_C_FLAGS=${san} -DCMAKE_CXX_FLAGS=${san} -DCMAKE_EXE_LINKER_FLAGS=${san})
endif()
foreach(mode find_package pkg-config)
  set(bin ${PREFIX}-consumer-${mode})
  file(REMOVE_RECURSE ${bin})
  if(mode STREQUAL "pkg-config")
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    set(where "")
  else()
    set(ENV{PKG_CONFIG_PATH} "")
    set(where -DCMAKE_PREFIX_PATH=${PREFIX})
  endif()
  run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${bin} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
      -DVELTRANO_FIND_WITH=${mode} -DEXPECTED_PREFIX=${PREFIX} -DEXPECTED_VERSION=${VERSION}
      ${where} ${flags})
  run(${CMAKE_COMMAND} --build ${bin})
  run(${EMULATOR} ${bin}/consumer_c)
  run(${EMULATOR} ${bin}/consumer_cpp)
  message(STATUS "${mode}: built and ran against ${PREFIX}")
endforeach()

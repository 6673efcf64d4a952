# Checks that a program and the shared libraries it loads define the
# engine's key setup (InitKeyStream) exactly once between them: one copy of
# the engine per process. The libraries are found as the loader finds them,
# from each file's dynamic section (readelf -d works on any CPU's files, where
# ldd would have to run the target's loader): its run path, then
# LIBRARY_DIRS, the target's library folders.
# With ARCHIVES instead, the static libraries of the build: exactly one of
# them (the engine's) defines it, so the engine is archived once and every
# other library links that archive.
# Usage: cmake -DNM=nm -DREADELF=readelf -DPROGRAM=prog "-DLIBRARY_DIRS=dir;dir"
#              -P check_single_engine.cmake
#        cmake -DNM=nm "-DARCHIVES=a.a;b.a" -P check_single_engine.cmake
cmake_minimum_required(VERSION 3.25)
set(files "")
set(pending ${PROGRAM})
if(ARCHIVES)
  set(files ${ARCHIVES})
  set(pending "")
endif()
while(pending)
  list(POP_FRONT pending file)
  if(file IN_LIST files)
    continue()
  endif()
  list(APPEND files ${file})
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d failed on ${file}")
  endif()
  get_filename_component(origin ${file} DIRECTORY)
  set(dirs "")
  string(REGEX MATCHALL "Library (runpath|rpath): \\[[^]\n]*\\]" paths "${dynamic}")
  foreach(path IN LISTS paths)
    string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" path "${path}")
    string(REPLACE ":" ";" path "${path}")
    list(TRANSFORM path REPLACE "\\$ORIGIN|\\$\\{ORIGIN\\}" "${origin}")
    list(APPEND dirs ${path})
  endforeach()
  list(APPEND dirs ${LIBRARY_DIRS})
  string(REGEX MATCHALL "Shared library: \\[[^]\n]+\\]" needed "${dynamic}")
  foreach(name IN LISTS needed)
    string(REGEX REPLACE "^Shared library: \\[(.*)\\]$" "\\1" name "${name}")
    set(found "")
    foreach(dir IN LISTS dirs)
      if(EXISTS ${dir}/${name})
        set(found ${dir}/${name})
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${name}, which ${file} needs, is in none of: ${dirs}")
    endif()
    file(REAL_PATH ${found} found)  # one file, under whichever of its names
    list(APPEND pending ${found})
  endforeach()
endwhile()

set(holders "")
foreach(file IN LISTS files)
  # The full symbol table first: the engine's names are not exported.
  execute_process(COMMAND ${NM} --defined-only ${file} OUTPUT_VARIABLE symbols ERROR_QUIET)
  if(symbols STREQUAL "")
    execute_process(COMMAND ${NM} -D --defined-only ${file} OUTPUT_VARIABLE symbols ERROR_QUIET)
  endif()
  if(symbols MATCHES "InitKeyStream")
    list(APPEND holders ${file})
  endif()
endforeach()
list(LENGTH holders count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "InitKeyStream is defined in ${count} of the files (${files}): ${holders}")
endif()
message(STATUS "one engine, in ${holders}, of: ${files}")

# Each layer includes only what docs/hacking.md's layer table lets it: its
# own headers and those of the layers it stands on, named in quotes. Read
# from the sources, with no build: cmake -DSOURCE_DIR=<tree> -P this.
#
# Each row: a folder, then the headers of other layers it may include ("-"
# for none). A header in quotes that is neither its own nor in its row is a
# reach past its layer; so is a project header in angle brackets, which
# would hide one.
cmake_minimum_required(VERSION 3.25)
set(_layers
  "src/engine|-"
  "src/system|-"
  "src/api|engine.h,memory.h,veltrano.h,version.h,system/*"
  "src/cpp|engine.h,memory.h,veltrano.hpp,version.h,system/*"
  "tools|veltrano.hpp,system/*"
  "python|veltrano.hpp"
  "bindings/native|veltrano.hpp")

file(GLOB_RECURSE _project_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/include/*.h
     ${SOURCE_DIR}/include/*.hpp ${SOURCE_DIR}/tools/*.h)
set(_project_names "")
foreach(_header IN LISTS _project_headers)
  get_filename_component(_name ${_header} NAME)
  list(APPEND _project_names ${_name})
endforeach()

set(_faults "")
set(_checked 0)
foreach(_row IN LISTS _layers)
  string(REPLACE "|" ";" _row "${_row}")
  list(GET _row 0 _folder)
  list(GET _row 1 _allowed)
  string(REPLACE "," ";" _allowed "${_allowed}")
  file(GLOB_RECURSE _sources RELATIVE ${SOURCE_DIR}/${_folder}
       ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.hpp ${SOURCE_DIR}/${_folder}/*.c
       ${SOURCE_DIR}/${_folder}/*.cpp)
  # Its own headers, by their name and by their path in the folder.
  set(_own "")
  foreach(_source IN LISTS _sources)
    get_filename_component(_name ${_source} NAME)
    list(APPEND _own ${_name} ${_source})
    if(_folder STREQUAL "src/system")
      list(APPEND _own system/${_source})
    endif()
  endforeach()
  foreach(_source IN LISTS _sources)
    math(EXPR _checked "${_checked} + 1")
    file(STRINGS ${SOURCE_DIR}/${_folder}/${_source} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*" "\\1;\\2" _include "${_line}")
      list(GET _include 0 _kind)
      list(GET _include 1 _path)
      get_filename_component(_name ${_path} NAME)
      if(_kind STREQUAL "<")
        if(_name IN_LIST _project_names AND NOT _path MATCHES "^(gtest|CLI|pybind11)/")
          list(APPEND _faults "${_folder}/${_source}: <${_path}> names a project header as a system one")
        endif()
        continue()
      endif()
      if(_path IN_LIST _own)
        continue()
      endif()
      set(_ok FALSE)
      foreach(_pattern IN LISTS _allowed)
        if(_pattern STREQUAL _path OR (_pattern MATCHES "/\\*$" AND _path MATCHES "^${_pattern}"))
          set(_ok TRUE)
        endif()
      endforeach()
      if(NOT _ok)
        list(APPEND _faults "${_folder}/${_source}: \"${_path}\" is not its layer's to include")
      endif()
    endforeach()
  endforeach()
endforeach()

# A room with both systems keeps each one's part in posix/ and win32/: its
# shared sources read the same on both, with no block for one system.
set(_shared 0)
foreach(_folder IN ITEMS src/api src/cpp src/system tools)
  file(GLOB _sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_folder}/*.c ${SOURCE_DIR}/${_folder}/*.cpp)
  foreach(_source IN LISTS _sources)
    math(EXPR _shared "${_shared} + 1")
    file(STRINGS ${SOURCE_DIR}/${_source} _lines REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[ \t(!]+.*_WIN32")
    foreach(_line IN LISTS _lines)
      string(STRIP "${_line}" _line)
      list(APPEND _faults "${_source}: \"${_line}\" splits a shared source by system (posix/, win32/ hold each one's part)")
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "includes past their layer, or shared sources split by system:\n  ${_text}")
endif()
message(STATUS "${_checked} sources, each including only its layer's headers; "
               "${_shared} shared sources, none split by system")

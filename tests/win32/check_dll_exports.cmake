# Checks Veltrano.dll from its headers (objdump -p): a 32-bit PE DLL whose
# export directory names the module Veltrano.dll and holds exactly the
# exports listed in EXPORTS (lines of "ordinal name"), ordinal base 1, with
# undecorated names; and that it imports only system DLLs, none of the
# compiler's runtime.
# Usage: cmake -DOBJDUMP=objdump -DDLL=Veltrano.dll -DEXPORTS=exports.txt -P check_dll_exports.cmake
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()

set(errors "")
function(expect regex what)
  if(NOT dump MATCHES "${regex}")
    set(errors "${errors}\n  not ${what}" PARENT_SCOPE)
  endif()
endfunction()
expect("file format pei-i386" "an i386 PE image")
expect("Magic[ \t]+010b[ \t]+\\(PE32\\)" "PE32")
expect("\nCharacteristics [^\n]*\n([ \t]+[^\n]*\n)*[ \t]+DLL\n" "flagged as a DLL")
expect("\nName[ \t]+[0-9a-f]+ Veltrano\\.dll\n" "named Veltrano.dll in its export directory")
expect("\nOrdinal Base[ \t]+1\n" "of ordinal base 1")

# "[Ordinal/Name Pointer] Table" lines: "[ n] name" with n = ordinal - base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(\t\\[[ 0-9]+\\] [^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\t\\[[ 0-9]+\\] [^\n]+" entries "${table}")
set(found "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\t\\[ *([0-9]+)\\] (.+)$" "\\1;\\2" pair "${entry}")
  list(GET pair 0 index)
  list(GET pair 1 name)
  math(EXPR ordinal "${index} + 1")
  list(APPEND found "${ordinal} ${name}")
endforeach()
file(STRINGS ${EXPORTS} expected REGEX "^[0-9]+ ")
list(SORT found COMPARE NATURAL)
list(SORT expected COMPARE NATURAL)
if(NOT found STREQUAL expected)
  list(JOIN expected ", " e)
  list(JOIN found ", " f)
  string(APPEND errors "\n  exports differ\n    expected: ${e}\n    found:    ${f}")
endif()
# Every name exported has an ordinal of its own: nothing exported by ordinal only.
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-f]+)\n" count "${dump}")
set(count "0x${CMAKE_MATCH_1}")
list(LENGTH expected n)
if(NOT count MATCHES "^0x[0-9a-f]+$" OR NOT count EQUAL n)
  string(APPEND errors "\n  the export address table has ${count} entries, not ${n}")
endif()

# System DLLs only. Add one here when the library comes to need it.
set(allowed KERNEL32.dll msvcrt.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(imports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" name "${line}")
  list(APPEND imports "${name}")
  if(NOT name IN_LIST allowed)
    string(APPEND errors "\n  imports ${name}, not a system DLL of the allowed set (${allowed})")
  endif()
endforeach()

if(errors)
  message(FATAL_ERROR "${DLL}:${errors}")
endif()
list(JOIN imports ", " imports)
message(STATUS "${DLL}: exactly the ${n} listed exports; imports ${imports}")

# veltrano.hpp included under C++17 gives one error line, naming C++20, and
# nothing after it: no cascade about std::span or the names it declares.
#   -DCXX=compiler -DINCLUDE=include dir -DWORK=scratch dir
file(MAKE_DIRECTORY ${WORK})
# A user's program, with calls that would each fail on their own.
file(WRITE ${WORK}/cxx17.cpp [=[
#include <string>
#include <veltrano.hpp>
int main() {
    std::string key = "key";
    veltrano::Stream stream(key);
    return static_cast<int>(veltrano::encrypt(key, std::string("text")).size());
}
]=])
execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} ${WORK}/cxx17.cpp
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "veltrano.hpp compiled under C++17:\n${out}")
endif()
string(REGEX MATCHALL "[^\n]*error: [^\n]*" errors "${out}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one error line under C++17, got ${count}:\n${out}")
endif()
if(NOT errors MATCHES "C\\+\\+20")
  message(FATAL_ERROR "the error line does not name C++20:\n${out}")
endif()
message(STATUS "one error under C++17: ${errors}")

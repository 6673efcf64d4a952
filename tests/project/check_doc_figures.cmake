# The README's speed ratios are the performance page's, from the same run:
# scripts/bench writes both between their marks (bench/pages.py), so a page
# written or edited without the other shows here.
#   cmake -DSOURCE_DIR=... -P check_doc_figures.cmake
cmake_minimum_required(VERSION 3.25)

# What lies between a document's marks for `name`, its spaces and line
# breaks as single spaces.
function(between document name result)
  file(READ ${SOURCE_DIR}/${document} text)
  if(NOT text MATCHES "<!-- bench:${name} -->(.*)<!-- /bench:${name} -->")
    message(FATAL_ERROR "${document} has no bench:${name} marks")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " body "${CMAKE_MATCH_1}")
  string(STRIP "${body}" body)
  if(body STREQUAL "")
    message(FATAL_ERROR "${document}: nothing between the bench:${name} marks; scripts/bench writes it")
  endif()
  set(${result} "${body}" PARENT_SCOPE)
endfunction()

between(README.md choosing readme)
between(docs/performance.md summary page)
# The page says what the README says, and then the values.
string(REGEX REPLACE "\\.$" "" sentence "${readme}")
string(FIND "${page}" "${sentence}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README's figures are not the performance page's:\n  README.md: ${readme}\n  docs/performance.md: ${page}")
endif()
message(STATUS "the README quotes the performance page's run")

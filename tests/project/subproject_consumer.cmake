# Builds tests/consumer with Veltrano's sources as its subproject
# (add_subdirectory), links the aliases Veltrano::veltrano and
# Veltrano::veltrano_cpp, runs both programs, and checks that the subproject
# brought no install rules of its own.
#   cmake -DSOURCE_DIR=... -DWORK=... -DCONSUMER=... -DGENERATOR=... -DVERSION=1.2.3
#         -P subproject_consumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${WORK})
set(bin ${WORK}/build)
run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${bin} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DVELTRANO_FIND_WITH=add_subdirectory -DEXPECTED_PREFIX=${SOURCE_DIR} -DEXPECTED_VERSION=${VERSION})
# The subproject's own lists stay quiet about what it leaves out.
if(output MATCHES "Python module|CLI11|GoogleTest")
  message(FATAL_ERROR "the subproject's configure looked for what it should leave out:\n${output}")
endif()
# Bounded: ctest runs other tests beside this build.
run(${CMAKE_COMMAND} --build ${bin} --parallel 4)
run(${bin}/consumer_c)
run(${bin}/consumer_cpp)
run(${CMAKE_COMMAND} --install ${bin} --prefix ${WORK}/install)
file(GLOB_RECURSE installed ${WORK}/install/*)
if(installed)
  message(FATAL_ERROR "the subproject installed files into the parent's install: ${installed}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "built and ran tests/consumer with Veltrano as its subproject")

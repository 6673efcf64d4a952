# Runs one libFuzzer target for SECONDS from the seed corpus in SEEDS. New
# inputs go to a scratch corpus under WORK, never into the seeds. A crash,
# a sanitizer report or a mismatch fails the run, and every input that the
# fuzzer kept for it is printed in hex.
#   cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSECONDS=60 -P run_fuzzer.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
execute_process(
  COMMAND "${FUZZER}" "${WORK}/corpus" "${SEEDS}"
          -max_total_time=${SECONDS}
          # In this process, no workers: ctest runs the targets side by
          # side, one core each.
          -rss_limit_mb=512 -timeout=20
          -print_final_stats=1
          "-artifact_prefix=${WORK}/artifacts/"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB artifacts "${WORK}/artifacts/*")
  foreach(artifact IN LISTS artifacts)
    file(READ "${artifact}" hex HEX)
    message("failing input ${artifact}:\n${hex}")
  endforeach()
  message(FATAL_ERROR "${FUZZER} failed: ${result}")
endif()

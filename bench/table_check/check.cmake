# The table's marks from fixed figures: a target is met or missed by the
# figures as the table shows them, and a missed target is no failure of the
# run (only a missing figure is). No benchmark runs.
#   cmake -DBENCH=path/to/veltrano_bench -DDIR=bench/table_check -P check.cmake
cmake_minimum_required(VERSION 3.25)
set(ENV{VELTRANO_BENCH_TARGETS} ${DIR}/targets.tsv)
set(ENV{VELTRANO_BENCH_FIGURES} ${DIR}/figures.txt)
execute_process(COMMAND ${BENCH} --benchmark_filter=^$ RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a run whose rows all have figures failed (${rc}):\n${out}${err}")
endif()
set(expected
  "| AtTarget | 550 MB/s | Peer | 1000 MB/s | 0.55x | >= 0.55x met |"
  "| BelowTarget | 545 MB/s | Peer | 1000 MB/s | 0.54x | >= 0.55x MISSED |"
  "| Quotient | 452 MB/s | Peer | 1000 MB/s | 0.45x | >= 0.45x met |"
  "| Cpu | 1.50 s/GiB | - | - | - | <= 1.5 s/GiB met |"
  "| CpuOver | 1.51 s/GiB | - | - | - | <= 1.5 s/GiB MISSED |"
  "| Time | 10.00 us | PeerTime | 20.04 us | 2.00x | >= 2.00x met |"
  "| Edge | 556 MB/s | Peer | 1000 MB/s | 0.56x | >= 0.55x met (0.52x-0.58x over the rounds) |"
  "| Steady | 570 MB/s | Peer | 1000 MB/s | 0.57x | >= 0.55x met |"
  "| CpuEdge | 1.45 s/GiB | - | - | - | <= 1.5 s/GiB met (1.40 s/GiB-1.60 s/GiB over the rounds) |"
  "Rows left out: 1,")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the table lacks \"${line}\":\n${out}")
  endif()
endforeach()
string(FIND "${out}" "| Unfed |" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "a row whose source did not run is in the table:\n${out}")
endif()

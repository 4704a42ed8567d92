# The last check of a test run: no shared-memory name that a process of this run created may
# be left in /dev/shm. The run's processes note their pids in PID_LOG
# (tests/support/test_process_log.h), and a segment's name carries its creator's pid
# ("orvella-<pid>-..."), so names left by anything else on the machine do not count.
#   cmake -DMODE=start -DPID_LOG=file -P shm_check.cmake   empties the log
#   cmake -DMODE=check -DPID_LOG=file -P shm_check.cmake   fails on a name of a logged pid,
#                                                          removes it and the log
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "start")
  file(WRITE "${PID_LOG}" "")
  return()
endif()

set(pids "")
if(EXISTS "${PID_LOG}")
  file(STRINGS "${PID_LOG}" pids)
endif()
file(REMOVE "${PID_LOG}")
file(GLOB entries RELATIVE /dev/shm "/dev/shm/orvella-*")
set(left "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^orvella-([0-9]+)-" AND CMAKE_MATCH_1 IN_LIST pids)
    list(APPEND left "${entry}")
    file(REMOVE "/dev/shm/${entry}")
  endif()
endforeach()
if(left)
  message(FATAL_ERROR "shared memory this test run left in /dev/shm (now removed): ${left}")
endif()
list(LENGTH pids count)
message(STATUS "no shared memory left by the ${count} test processes that may create it")

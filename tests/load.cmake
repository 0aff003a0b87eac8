# The load run (tests/load_icecast.cpp): 200 listeners on one icecast2 for
# 30 seconds, a CTest of its own with the label `load`. Native tree only:
# the 32-bit and sanitized trees run the same code paths in the other
# tests, and under a sanitizer 200 listeners at this rate measure the
# sanitizer. The run takes about 35 seconds; the time-out bounds a hang.
# It runs alone (RUN_SERIAL): its 300 threads would slow the timed waits of
# the tests beside it, and theirs its own.
if(NOT TAVI_M32 AND TAVI_SANITIZE STREQUAL "")
  tavi_add_test(test_load_icecast ${CMAKE_CURRENT_LIST_DIR}/load_icecast.cpp)
  set_tests_properties(test_load_icecast PROPERTIES LABELS load TIMEOUT 150 RUN_SERIAL TRUE)
endif()

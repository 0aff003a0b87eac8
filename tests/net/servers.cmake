# The local network test servers (nginx, icecast2, two tinyproxy, one
# scripted short-body upstream) as the CTest fixture `net_servers`: started
# once before the first test that needs them, stopped after the last one,
# every process by its own pid. A test that uses them:
#   tavi_use_net_servers(<test>...)
# which requires the fixture, labels the test `net` and sets
# TAVI_NET_SERVERS to the servers.env file (read it with tests/net/net_servers.h).
#
# The helper program is a plain native tool in every tree: it must not
# carry the tree's -m32 or sanitizer flags (it is not under test).
add_executable(tavi_net_helper ${CMAKE_CURRENT_LIST_DIR}/net_helper.cpp)
target_include_directories(tavi_net_helper PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(tavi_net_helper PRIVATE -Wall -Wextra)

set(TAVI_NET_DIR ${CMAKE_BINARY_DIR}/net-servers)
set(TAVI_NET_ENV ${TAVI_NET_DIR}/servers.env)

add_test(NAME net_servers_start
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/start_servers.sh ${TAVI_NET_DIR} $<TARGET_FILE:tavi_net_helper>)
set_tests_properties(net_servers_start PROPERTIES FIXTURES_SETUP net_servers TIMEOUT 120 LABELS net)
add_test(NAME net_servers_stop COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stop_servers.sh ${TAVI_NET_DIR})
set_tests_properties(net_servers_stop PROPERTIES FIXTURES_CLEANUP net_servers TIMEOUT 60 LABELS net)

function(tavi_use_net_servers)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED net_servers)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT TAVI_NET_SERVERS=${TAVI_NET_ENV})
    set_property(TEST ${test} APPEND PROPERTY LABELS net)
  endforeach()
endfunction()

# The servers themselves: every file, redirect, status, the authentication,
# the chunked and short bodies, the ICY stream and its titles, both proxies
# and TLS, checked with curl.
add_test(NAME net_servers_selftest COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/selftest.sh ${TAVI_NET_ENV})
set_tests_properties(net_servers_selftest PROPERTIES TIMEOUT 120)
tavi_use_net_servers(net_servers_selftest)

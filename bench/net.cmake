# bench_net starts the local test servers itself, with the scripts and the
# helper program of tests/net (built here too when the tests are not).
if(TARGET bench_net)
  if(NOT TARGET tavi_net_helper)
    add_executable(tavi_net_helper ${PROJECT_SOURCE_DIR}/tests/net/net_helper.cpp)
    target_include_directories(tavi_net_helper PRIVATE ${PROJECT_SOURCE_DIR}/tests/net)
    target_compile_options(tavi_net_helper PRIVATE -Wall -Wextra)
  endif()
  add_dependencies(bench_net tavi_net_helper)
  target_include_directories(bench_net PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_net PRIVATE
    TAVI_NET_SCRIPTS="${PROJECT_SOURCE_DIR}/tests/net"
    TAVI_NET_HELPER="$<TARGET_FILE:tavi_net_helper>")
  # tavi-host stream is measured as a process too, when it is built.
  if(TARGET tavi-host)
    target_compile_definitions(bench_net PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
    add_dependencies(bench_net tavi-host)
  else()
    target_compile_definitions(bench_net PRIVATE TAVI_HOST_PROGRAM="")
  endif()
endif()

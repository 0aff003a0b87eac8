# bench_cdda rips from the simulated drive of the tests (tests/cdsim), which
# it preloads itself; built here too when the tests are not.
if(NOT TARGET cdsim)
  find_package(Threads REQUIRED)
  add_library(cdsim SHARED ${PROJECT_SOURCE_DIR}/tests/cdsim/cdsim.c)
  target_compile_options(cdsim PRIVATE -Wall -Wextra -O2)
  target_link_libraries(cdsim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endif()
if(TARGET bench_cdda)
  target_include_directories(bench_cdda PRIVATE ${PROJECT_SOURCE_DIR}/tests/cdsim ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_cdda PRIVATE TAVI_CDSIM_LIBRARY="$<TARGET_FILE:cdsim>")
  target_link_libraries(bench_cdda PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(bench_cdda cdsim)
endif()

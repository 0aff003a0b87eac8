# The DLS chunk-walk fuzzer. It compiles the library's sources itself, so
# that the whole library carries the fuzzer's coverage and the sanitizers.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_dls needs clang (CC=clang CXX=clang++); not built")
  return()
endif()
find_package(Threads REQUIRED)

file(GLOB TAVI_FUZZ_LIBRARY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_executable(fuzz_dls ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dls.cpp ${TAVI_FUZZ_LIBRARY_SOURCES})
target_include_directories(fuzz_dls PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fuzz_dls PRIVATE tavi_options Threads::Threads ${CMAKE_DL_LIBS})
# As the shared library is built (src/CMakeLists.txt).
target_compile_definitions(fuzz_dls PRIVATE TAVI_LIBRARY_VERSION="${PROJECT_VERSION}")
target_compile_options(fuzz_dls PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                        -fno-omit-frame-pointer -fno-exceptions)
target_link_options(fuzz_dls PRIVATE -fsanitize=fuzzer,address,undefined)

# The seed writer, built on request only (see its header comment).
add_executable(make_dls_seeds EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/make_dls_seeds.cpp)
target_include_directories(make_dls_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(make_dls_seeds PRIVATE tavi_options)

# A bounded run over the committed seeds as part of the suite. New inputs go
# to the build tree, never into the committed corpus.
set(TAVI_FUZZ_DLS_WORK ${CMAKE_CURRENT_BINARY_DIR}/dls-corpus)
file(MAKE_DIRECTORY ${TAVI_FUZZ_DLS_WORK})
add_test(NAME fuzz_dls
  COMMAND fuzz_dls -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          ${TAVI_FUZZ_DLS_WORK} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/dls)
set_tests_properties(fuzz_dls PROPERTIES TIMEOUT 300 LABELS fuzz)

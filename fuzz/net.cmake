# The network fuzz targets: the response header and status, the chunked
# decoder, the ICY metadata reader, and reconnecting (resumed and ranged
# responses, splices) over several connections, each fed through a
# scripted connection. Like fuzz_dls they compile the library's sources themselves.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  return()
endif()
find_package(Threads REQUIRED)
file(GLOB TAVI_FUZZ_NET_LIBRARY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
# The library once, shared by the targets.
add_library(tavi_fuzz_net_lib STATIC ${TAVI_FUZZ_NET_LIBRARY_SOURCES})
target_include_directories(tavi_fuzz_net_lib PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavi_fuzz_net_lib PUBLIC tavi_options Threads::Threads ${CMAKE_DL_LIBS})
# As the shared library is built (src/CMakeLists.txt).
target_compile_definitions(tavi_fuzz_net_lib PRIVATE TAVI_LIBRARY_VERSION="${PROJECT_VERSION}")
target_compile_options(tavi_fuzz_net_lib PUBLIC -fsanitize=fuzzer-no-link,address,undefined
                       -fno-sanitize-recover=undefined -fno-omit-frame-pointer -fno-exceptions)

foreach(target http_response chunked icy reconnect)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE tavi_fuzz_net_lib)
  target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  # A bounded run over the committed seeds; new inputs go to the build tree.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz_${target}
    COMMAND fuzz_${target} -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            ${work} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()

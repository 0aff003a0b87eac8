# The simulated CD drive (tests/cdsim): an LD_PRELOAD library that answers
# the listing of /dev, open, close and the CD-ROM ioctls for the drives its
# control file names. The library under test keeps its real system calls;
# only the CD test programs run with the simulator preloaded.
#
# The simulator is built without sanitizers. In the sanitized trees the
# sanitizer's runtime must come first in LD_PRELOAD (it refuses to start
# otherwise); its interceptors then reach the simulator as "the real" calls.
add_library(cdsim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/cdsim/cdsim.c)
target_compile_options(cdsim PRIVATE -Wall -Wextra -O2)
if(TAVI_M32)
  target_compile_options(cdsim PRIVATE -m32)
  target_link_options(cdsim PRIVATE -m32)
endif()
target_link_libraries(cdsim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)

set(TAVI_CDSIM_PRELOAD $<TARGET_FILE:cdsim>)
if(TAVI_SANITIZE STREQUAL "address")
  set(tavi_sanitizer_runtime libasan.so)
elseif(TAVI_SANITIZE STREQUAL "thread")
  set(tavi_sanitizer_runtime libtsan.so)
endif()
if(tavi_sanitizer_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${tavi_sanitizer_runtime}
                  OUTPUT_VARIABLE tavi_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(tavi_runtime_path ${tavi_runtime_path} REALPATH)
  set(TAVI_CDSIM_PRELOAD "${tavi_runtime_path}:$<TARGET_FILE:cdsim>")
endif()

# The CD test programs: every tests/test_*cdda*.cpp and test_host_cd.cpp.
foreach(name test_os_cdda test_file_cdda test_host_cd test_cdda_ids)
  if(TARGET ${name})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cdsim)
    add_dependencies(${name} cdsim)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_PRELOAD=${TAVI_CDSIM_PRELOAD};TAVI_CDSIM_EXPECTED=1")
  endif()
endforeach()
if(TARGET test_host_cd AND TARGET tavi-host)
  target_compile_definitions(test_host_cd PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
  add_dependencies(test_host_cd tavi-host)
endif()
# CD files read on a file thread of their own: the ThreadSanitizer tree runs
# the CD file's test too.
if(TARGET test_file_cdda)
  set_tests_properties(test_file_cdda PROPERTIES LABELS threads)
endif()
# The drive scan on many threads at once: the thread sanitizer runs the
# CD-ROM layer's test too.
if(TARGET test_os_cdda)
  set_tests_properties(test_os_cdda PROPERTIES LABELS threads)
endif()

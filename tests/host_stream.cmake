# test_host_stream runs tavi-host stream against a scripted peer; without
# the program (no libsndfile, or a 32-bit build) it compiles to a skip.
if(TARGET test_host_stream AND TARGET tavi-host)
  target_compile_definitions(test_host_stream PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
  add_dependencies(test_host_stream tavi-host)
endif()
if(TARGET test_host_stream_tls AND TARGET tavi-host)
  target_compile_definitions(test_host_stream_tls PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
  add_dependencies(test_host_stream_tls tavi-host)
endif()

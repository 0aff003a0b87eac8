# The minimal host example runs against the demo collection in every tree.
if(TARGET host_minimal)
  add_test(NAME example_host_minimal COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_example.sh
    $<TARGET_FILE:host_minimal> ${PROJECT_SOURCE_DIR}/examples/demo.dls $<TARGET_FILE:tavi_dls>)
endif()

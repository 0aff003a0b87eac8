# test_host_cli runs the built tavi-host program and the demo generator.
# Without the program (no libsndfile, or a 32-bit build) it compiles to a skip.
if(TARGET test_host_cli)
  target_compile_definitions(test_host_cli PRIVATE TAVI_DEMO_GENERATOR="$<TARGET_FILE:make_demo_dls>"
    TAVI_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_host_cli make_demo_dls)
  if(TARGET tavi-host)
    target_compile_definitions(test_host_cli PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
    add_dependencies(test_host_cli tavi-host)
  endif()
endif()
# The manual page and the bash completion, against the built program.
if(TARGET tavi-host)
  add_test(NAME cli_docs COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_cli_docs.sh ${PROJECT_SOURCE_DIR}
    $<TARGET_FILE:tavi-host>)
  set_tests_properties(cli_docs PROPERTIES TIMEOUT 120)
endif()

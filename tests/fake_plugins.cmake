# Libraries that load but are not the codec: the plug-in search must pass
# over them (test_host_engine names them in a search, test_host_cli puts one
# next to a copy of tavi-host).
foreach(kind no_entry foreign_entry)
  add_library(tavi_fake_${kind} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fake_plugin.cpp)
  target_include_directories(tavi_fake_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(tavi_fake_${kind} PRIVATE tavi_options)
endforeach()
target_compile_definitions(tavi_fake_foreign_entry PRIVATE TAVI_FAKE_ENTRY)
foreach(test test_host_engine test_host_cli)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      TAVI_FAKE_NO_ENTRY="$<TARGET_FILE:tavi_fake_no_entry>"
      TAVI_FAKE_FOREIGN_ENTRY="$<TARGET_FILE:tavi_fake_foreign_entry>")
    add_dependencies(${test} tavi_fake_no_entry tavi_fake_foreign_entry)
  endif()
endforeach()

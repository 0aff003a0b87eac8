# The library's export list is part of its interface.
find_program(TAVI_NM nm)
if(TAVI_NM)
  add_test(NAME exports COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:tavi_dls>)
endif()

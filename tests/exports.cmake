# The library's export list is part of its interface. Sanitized builds add
# symbols of their own, so the list is checked in the plain builds.
find_program(TAVI_NM nm)
if(TAVI_NM AND TAVI_SANITIZE STREQUAL "")
  add_test(NAME exports COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:tavi_dls>)
endif()

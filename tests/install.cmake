# The install tree must serve a host project; checked in the native build
# (the consumer is compiled with the default flags).
if(NOT TAVI_M32 AND TAVI_SANITIZE STREQUAL "")
  add_test(NAME install_consumer COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_install.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)
endif()

# The installed tree and the Debian packages must serve a user and a host
# project; checked in the native build (the consumers are compiled with the
# default flags).
if(NOT TAVI_M32 AND TAVI_SANITIZE STREQUAL "")
  add_test(NAME install_tree COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_install.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_tree PROPERTIES TIMEOUT 300 ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
  find_program(TAVI_DPKG_DEB dpkg-deb)
  if(TAVI_DPKG_DEB)
    add_test(NAME debian_package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_package.sh
      ${PROJECT_SOURCE_DIR} ${CMAKE_GENERATOR} ${CMAKE_CXX_COMPILER})
    set_tests_properties(debian_package PROPERTIES TIMEOUT 600)
  else()
    message(STATUS "dpkg-deb not found: the Debian package test is left out")
  endif()
endif()

# The tavi-host program and the demo-collection generator.
#
# tavi-host writes WAV files through libsndfile; the library never links it.
# Without libsndfile the program is left out (the reference host library
# and everything else still build).

add_executable(make_demo_dls ${PROJECT_SOURCE_DIR}/tools/make_demo_dls.cpp)
target_link_libraries(make_demo_dls PRIVATE tavi_options)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SNDFILE IMPORTED_TARGET sndfile)
endif()
if(SNDFILE_FOUND AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tavi_host_main.cpp)
  add_executable(tavi-host ${CMAKE_CURRENT_SOURCE_DIR}/tavi_host_main.cpp)
  target_link_libraries(tavi-host PRIVATE tavi_host tavi_options PkgConfig::SNDFILE)
  # The plug-in is found next to the program, so the build tree works as is.
  set_target_properties(tavi-host PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:tavi_dls>")
  install(TARGETS tavi-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  message(STATUS "libsndfile not found: tavi-host is not built")
endif()

# The tavi-host program and the demo-collection generator.
#
# tavi-host writes WAV files through libsndfile; the library never links it.
# Without libsndfile the program is left out (the reference host library
# and everything else still build).

# The reference host looks for the plug-in where the installed tree puts
# the library, relative to the program (never at a path of the build tree),
# then next to the program, then by soname on the program's run path.
target_compile_definitions(tavi_host PRIVATE
  TAVI_HOST_PLUGIN_DIR="${TAVI_LIBDIR_FROM_BINDIR}"
  TAVI_HOST_PLUGIN_NAME="libtavi_dls.so.${PROJECT_VERSION_MAJOR}")

add_executable(make_demo_dls ${PROJECT_SOURCE_DIR}/tools/make_demo_dls.cpp)
target_link_libraries(make_demo_dls PRIVATE tavi_options)

# Debian's libsndfile is native only, so the 32-bit build goes without.
if(NOT TAVI_M32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(SNDFILE IMPORTED_TARGET sndfile)
  endif()
endif()
if(SNDFILE_FOUND)
  # Each command beyond info and extract lives in its own cmd_*.cpp.
  file(GLOB TAVI_HOST_COMMANDS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd_*.cpp)
  add_executable(tavi-host ${CMAKE_CURRENT_SOURCE_DIR}/tavi_host_main.cpp ${TAVI_HOST_COMMANDS})
  target_link_libraries(tavi-host PRIVATE tavi_host tavi_options PkgConfig::SNDFILE)
  target_compile_definitions(tavi-host PRIVATE TAVI_HOST_VERSION="${PROJECT_VERSION}")
  # Installed, the program finds its library from where it stands.
  set_target_properties(tavi-host PROPERTIES INSTALL_RPATH "$ORIGIN/${TAVI_LIBDIR_FROM_BINDIR}")
  install(TARGETS tavi-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # The manual page (compressed as the policy asks) and the bash completion
  # go with the program.
  set(TAVI_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tavi-host.1.gz)
  add_custom_command(OUTPUT ${TAVI_MAN_PAGE}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/tavi-host.1 > ${TAVI_MAN_PAGE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tavi-host.1 VERBATIM)
  add_custom_target(tavi_host_man ALL DEPENDS ${TAVI_MAN_PAGE})
  install(FILES ${TAVI_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tavi-host.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavi-host COMPONENT runtime)
else()
  message(STATUS "libsndfile not found (or a 32-bit build): tavi-host is not built")
endif()

# Debian packages through CPack: `cpack -G DEB` in a build tree gives
#   tavi-dls      the shared library and the tavi-host program;
#   tavi-dls-dev  the headers, the link-time library name, the CMake package,
#                 the pkg-config file and the minimal host example.
# Configure the tree with -DCMAKE_INSTALL_PREFIX=/usr so that GNUInstallDirs
# picks the multiarch library directory (lib/x86_64-linux-gnu) the
# packages then install into.
set(CPACK_PACKAGE_NAME tavi-dls)
set(CPACK_PACKAGE_VENDOR "tavi_dls")
set(CPACK_PACKAGE_CONTACT "tavi_dls maintainers <maintainers@tavi-dls.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DLS instrument-collection codec plug-in and its engine support layer")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installed programs and libraries carry no debugging sections.
set(CPACK_STRIP_FILES ON)

# What every Debian package holds besides its files: the copyright file and
# the changelog (gzip -9n, as the policy asks: no name, no time stamp, so
# two builds give the same bytes) in its documentation directory.
set(TAVI_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${TAVI_CHANGELOG} @ONLY)
add_custom_command(OUTPUT ${TAVI_CHANGELOG}.gz
  COMMAND gzip -9n -c ${TAVI_CHANGELOG} > ${TAVI_CHANGELOG}.gz
  DEPENDS ${TAVI_CHANGELOG} VERBATIM)
add_custom_target(tavi_changelog ALL DEPENDS ${TAVI_CHANGELOG}.gz)
foreach(component runtime development)
  set(package tavi-dls)
  if(component STREQUAL development)
    set(package tavi-dls-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${TAVI_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tavi-dls.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tavi-dls COMPONENT runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tavi-dls)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps (dpkg-dev) reads what the library and tavi-host link (libc,
# the C++ runtime, libsndfile) and declares each as a versioned dependency.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against the library depend on it;
# the loader's cache is refreshed by the ldconfig trigger, and the
# maintainer scripts CPack would add to call ldconfig are replaced by ones
# that leave it to the trigger.
# (CPack reads this one for every package; only the runtime one has a
# shared object.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "DLS codec plug-in library and the tavi-host program")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tavi-dls-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "tavi-dls (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Headers, CMake package and pkg-config file of the DLS codec plug-in")
include(CPack)

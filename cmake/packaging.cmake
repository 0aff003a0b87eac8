# Debian packages through CPack: `cpack -G DEB` in a build tree gives
#   tavi-dls      the shared library and the tavi-host program;
#   tavi-dls-dev  the headers, the link-time library name, the CMake package,
#                 the pkg-config file and the minimal host example.
# Configure the tree with -DCMAKE_INSTALL_PREFIX=/usr so that GNUInstallDirs
# picks the multiarch library directory (lib/x86_64-linux-gnu) the
# packages then install into.
set(CPACK_PACKAGE_NAME tavi-dls)
set(CPACK_PACKAGE_VENDOR "tavi_dls")
set(CPACK_PACKAGE_CONTACT "tavi_dls maintainers <tavi-dls@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DLS instrument-collection codec plug-in and its engine support layer")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tavi-dls)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps (dpkg-dev) reads what the library and tavi-host link (libc,
# the C++ runtime, libsndfile) and declares each as a versioned dependency.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "DLS codec plug-in library and the tavi-host program")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tavi-dls-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "tavi-dls (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Headers, CMake package and pkg-config file of the DLS codec plug-in")
include(CPack)

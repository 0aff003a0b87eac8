# The disc identifiers and track checksums against their Debian peers:
# libdiscid (linked, when its 64-bit development files are there), and
# cd-discid and whipper's modules (run as programs). The test program runs
# under the simulated drive (cdsim.cmake), whose discs cd-discid reads too.
if(TARGET test_cdda_ids)
  if(NOT TAVI_M32)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(TAVI_DISCID QUIET IMPORTED_TARGET libdiscid)
    endif()
    if(TAVI_DISCID_FOUND)
      target_link_libraries(test_cdda_ids PRIVATE PkgConfig::TAVI_DISCID)
      target_compile_definitions(test_cdda_ids PRIVATE TAVI_HAVE_DISCID=1)
    endif()
  endif()
endif()

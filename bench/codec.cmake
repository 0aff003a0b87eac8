# bench_codec measures the codec against libgig in the same run; without
# libgig (or in a 32-bit build) it measures the codec and the floor only.
if(TARGET bench_codec AND NOT TAVI_M32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(GIG IMPORTED_TARGET gig)
  endif()
  if(GIG_FOUND)
    target_link_libraries(bench_codec PRIVATE PkgConfig::GIG)
    target_compile_definitions(bench_codec PRIVATE TAVI_HAVE_LIBGIG=1)
  endif()
endif()

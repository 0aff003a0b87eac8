# The TLS tests know whether this build should speak TLS, so that a build
# that silently lost it fails instead of passing as one without.
if(TARGET test_tls)
  if(TAVI_TLS)
    target_compile_definitions(test_tls PRIVATE TAVI_TEST_EXPECT_TLS=1)
  else()
    target_compile_definitions(test_tls PRIVATE TAVI_TEST_EXPECT_TLS=0)
  endif()
endif()
# Connections on several threads at once: the thread sanitizer runs it.
if(TARGET test_tls)
  set_tests_properties(test_tls PROPERTIES LABELS threads)
endif()
# https through the real proxy and icecast of the net_servers fixture.
if(TARGET test_tls_servers)
  tavi_use_net_servers(test_tls_servers)
endif()
# The scripted TLS server uses OpenSSL's server side.
if(TARGET test_tls_peer)
  if(TAVI_TLS)
    target_compile_definitions(test_tls_peer PRIVATE TAVI_TEST_EXPECT_TLS=1)
    target_link_libraries(test_tls_peer PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  else()
    target_compile_definitions(test_tls_peer PRIVATE TAVI_TEST_EXPECT_TLS=0)
  endif()
endif()
# The https file read on its file thread: the thread sanitizer runs it.
if(TARGET test_file_net_tls)
  set_tests_properties(test_file_net_tls PROPERTIES LABELS threads)
endif()

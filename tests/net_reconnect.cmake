# Reconnecting, ranged seeking and IPv6 against the real servers of the
# net_servers fixture, with the cutting relay of net_helper between them;
# double-buffered streams among them, so the thread-sanitized tree runs it.
if(TARGET test_net_reconnect)
  tavi_use_net_servers(test_net_reconnect)
  add_dependencies(test_net_reconnect tavi_net_helper)
  set_property(TEST test_net_reconnect APPEND PROPERTY LABELS threads)
endif()
if(TARGET test_net_reconnect AND TARGET tavi-host)
  target_compile_definitions(test_net_reconnect PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
  add_dependencies(test_net_reconnect tavi-host)
endif()

# The network stream file and tavi-host stream against the real local
# servers (nginx, icecast2, tinyproxy) of the net_servers fixture.
if(TARGET test_net_servers)
  tavi_use_net_servers(test_net_servers)
  if(TARGET tavi-host)
    target_compile_definitions(test_net_servers PRIVATE TAVI_HOST_PROGRAM="$<TARGET_FILE:tavi-host>")
    add_dependencies(test_net_servers tavi-host)
  endif()
endif()

# The agent's module operations against a running filter in a namespace.
add_executable(qvi_probe qvi_probe.cc)
qv_warnings(qvi_probe)
target_link_libraries(qvi_probe PRIVATE qv_agentlib)
add_test(NAME e2e.qvi COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/qvi.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qvi_probe>)
set_tests_properties(e2e.qvi PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

# The log-reading benchmark, run by `make bench` (needs root for its namespaces).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qvi_log_bench
  CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_SOURCE_DIR}/qvi_log_bench.sh $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe> $<TARGET_FILE:qvi_probe> \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The driver event logs from real traffic, against tshark and rsyslog.
if(TARGET events_probe)
  add_test(NAME e2e.events COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/events.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:events_probe>)
  set_tests_properties(e2e.events PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

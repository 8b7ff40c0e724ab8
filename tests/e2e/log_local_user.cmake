# qv_agent as a daemon beside a local user who owns a followed log's folder: links, FIFOs and devices
# at the log's name are told, never read; root's own log goes on; SIGTERM stops the agent.
add_test(NAME e2e.log_local_user COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/log_local_user.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>)
set_tests_properties(e2e.log_local_user PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

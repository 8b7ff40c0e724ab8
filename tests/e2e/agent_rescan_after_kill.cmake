# File integrity after a SIGKILL between a real-time pass that asked for its sets to be scanned again
# and that scan (the file hunter's seed 77324): the scan runs after the next start.
add_test(NAME e2e.agent_rescan_after_kill COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_rescan_after_kill.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_rescan_after_kill PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# The agent daemon against a local user, a noisy peer and a stale manager message: secrets, its own
# files, its start-up and its command port.
add_test(NAME e2e.agent_guard COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_guard.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_guard PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

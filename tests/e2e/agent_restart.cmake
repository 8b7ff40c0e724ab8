# The filter killed and started 20 times under the agent daemon while its threads use the module.
add_test(NAME e2e.agent_restart COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_restart.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_restart PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)

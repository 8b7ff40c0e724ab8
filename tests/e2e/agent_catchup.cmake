# File integrity on the agent daemon across a SIGKILL and a stop: a change made within the quiet time
# before either, and changes made while the agent is down, are reported after the restart without a
# scan being asked for.
add_test(NAME e2e.agent_catchup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_catchup.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_catchup PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 500)

# The hunter of the manager's configurations and the agent's secrets, short run: a fixed seed, a
# minute of signed, foreign, replayed, raced and damaged documents, restarts and new secrets, judged
# by openssl, GetConfiguration, the host and a search of all that others read (make hunt-config runs
# it for longer with a seed of its own).
add_test(NAME e2e.agent_config_hunter COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_config_hunter.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:qva_control> ${PROJECT_SOURCE_DIR}/agent/comm/tests/fixtures/support_test.key 3 60)
set_tests_properties(e2e.agent_config_hunter PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

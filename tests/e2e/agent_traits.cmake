# A start under moved machine traits changes nothing; with the traits back the agent runs on its own
# databases.
add_test(NAME e2e.agent_traits COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_traits.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>)
set_tests_properties(e2e.agent_traits PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# Trust is an identity's: a stranger's session loses every right at activation, reset and a second
# activation; one /64 or many do not turn the event log over; after a restart the manager is served
# while four /64s hold connections.
add_test(NAME e2e.agent_identity COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_identity.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin>)
set_tests_properties(e2e.agent_identity PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

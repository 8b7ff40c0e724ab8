# An address is not an identity: a neighbour at the manager's address, probes from the manager's
# and the syslog host's addresses, forged probes from random sources and a stranger's 14 addresses
# leave the manager and root served, and the attack's events reach the manager.
add_test(NAME e2e.agent_standing COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_standing.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.agent_standing PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# Heartbeats through an HTTP CONNECT proxy, and the proxy turned against the agent: it plays the
# manager, forwards to a forged one, drops, cuts and stalls; a neighbour at its address holds
# connections. The manager and root stay served, and the attack's events reach the manager.
add_test(NAME e2e.agent_proxy COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_proxy.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.agent_proxy PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)

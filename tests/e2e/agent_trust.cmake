# The activated, hardened agent daemon obeys only its manager: its own certificate from elsewhere,
# idle local connections, wrong passwords, refused sessions, /proc and the TLS 1.2 suites.
add_test(NAME e2e.agent_trust COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_trust.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_trust PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

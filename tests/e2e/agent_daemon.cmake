# qv_agent as a daemon beside qva_filter, driven as a manager drives it: activation, signed
# configurations through the command session, log inspection over a file rsyslogd writes from logger,
# sshd, sudo and cron (the cron job starts at a minute boundary: up to a minute of waiting).
add_executable(sealed_key_probe sealed_key_probe.cc)
qv_warnings(sealed_key_probe)
target_link_libraries(sealed_key_probe PRIVATE keyhold_sealed)
add_test(NAME e2e.agent_daemon COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_daemon.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>
  ${PROJECT_SOURCE_DIR}/agent/loginspect/engine/tests/ruleset $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_daemon PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420)
add_test(NAME e2e.agent_scans COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_scans.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.agent_scans PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 540)
# Forged probe sources fill the filter's blacklist: a real scanner is still listed and refused, and the
# events say what the filter did.
add_test(NAME e2e.agent_blacklist_flood COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_blacklist_flood.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.agent_blacklist_flood PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)

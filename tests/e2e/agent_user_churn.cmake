# File integrity while a local user churns 20 names between a file and a link for 40 s: root's change
# beside them reported in time, at most an event per name for each 5 s of churn, the records the files;
# a file named with ESC and BEL reaches CEF syslog with no raw control byte.
add_test(NAME e2e.agent_user_churn COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_user_churn.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_user_churn PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

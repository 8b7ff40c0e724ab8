# File integrity on the agent daemon as editors save files (sed -i, rename over, in place, truncate,
# link and unlink), reported once each as an update and stored as on disk; the agent started with a
# relative compiler path.
add_test(NAME e2e.agent_saves COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_saves.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_saves PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The file-integrity hunter's short run: a minute of seeded random file operations over a folder the
# agent watches, with SIGKILLs of the agent, judged by the files themselves (make hunt-integrity runs
# it for longer with a new seed).
add_test(NAME e2e.agent_fs_hunter COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_fs_hunter.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control> 7 60)
set_tests_properties(e2e.agent_fs_hunter PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# File integrity on the agent daemon as tools replace files by unlink and create (install, tar, git,
# unlink+open) and as 100 rapid write-then-rename saves leave a temporary name behind: one update each,
# no deletion of a living file, no record of a name that is gone.
add_test(NAME e2e.agent_replace COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_replace.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_replace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400)

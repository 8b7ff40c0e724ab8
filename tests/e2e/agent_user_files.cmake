# File integrity beside a local user who puts links to a root-only file and a 2 TB sparse file in a
# watched folder: no digest of the root file stored or reported, root's own change reported in time,
# the sparse file recorded unhashed with a warning, SIGTERM obeyed within seconds.
add_test(NAME e2e.agent_user_files COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_user_files.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_user_files PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)

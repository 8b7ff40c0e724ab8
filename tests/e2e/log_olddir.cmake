# qv_agent as a daemon follows a log that real logrotate rotates into an olddir; alerts read back
# from lca.db.
add_test(NAME e2e.log_olddir COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/log_olddir.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>)
set_tests_properties(e2e.log_olddir PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# qv_agent as a daemon follows a log through each shape of rotation; alerts read back from lca.db.
add_test(NAME e2e.log_rotations COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/log_rotations.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>)
set_tests_properties(e2e.log_rotations PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420)

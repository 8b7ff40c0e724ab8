# An agent whose state lies on a nearly full file system starts again: a start that changes nothing
# writes nothing, and a database it cannot make for want of room is made once there is room.
add_test(NAME e2e.agent_full_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_full_start.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe>)
set_tests_properties(e2e.agent_full_start PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

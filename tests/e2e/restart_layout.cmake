# Restarts with another queue layout (--queues, a base moved past a number another program holds)
# under streams of denied datagrams both ways: each waiting packet is judged by its own hook.
add_test(NAME e2e.restart_layout COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/restart_layout.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.restart_layout PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)

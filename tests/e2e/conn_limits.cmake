# Connection limits against hping3 SYN floods.
add_test(NAME e2e.conn_limits COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/conn_limits.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.conn_limits PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420)

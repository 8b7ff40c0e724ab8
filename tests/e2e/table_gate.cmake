# A packet rule's table gate flipped on live traffic through the table ioctls.
add_test(NAME e2e.table_gate COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/table_gate.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.table_gate PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# A document with stateful inspection as its only filtering filters a live ACK scan.
add_test(NAME e2e.stateful_only COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/stateful_only.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.stateful_only PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

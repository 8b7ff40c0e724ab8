# A piece that comes after the stack's fragment time while its timer has not yet run completes the old datagram.
add_test(NAME e2e.frag_late COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frag_late.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.frag_late PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 150)

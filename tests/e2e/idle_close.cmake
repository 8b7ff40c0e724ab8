# The peer's close of a connection idle across an install reaches the host's socket.
add_test(NAME e2e.idle_close COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/idle_close.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.idle_close PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Segments forged from a peer's address outside the window the host takes move nothing: the live
# connection's entry neither closes at a reset after forged data nor ages after a forged FIN.
add_test(NAME e2e.forged_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/forged_window.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.forged_window PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

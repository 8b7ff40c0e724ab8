# Pieces the stack throws away for their own headers, keeps apart by link or route, starts again past
# its distance, keeps by the time they were born with, or cannot take for memory: the filter's own
# reassembly follows the stack, so no denied datagram completes behind it.
add_test(NAME e2e.frag_stack_view COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frag_stack_view.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.frag_stack_view PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)

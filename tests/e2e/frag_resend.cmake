# A fragment of a denied datagram sent again does not complete it behind the filter (UDP, TCP SYN).
add_test(NAME e2e.frag_resend COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frag_resend.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.frag_resend PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Fragment shapes the stack refuses, throws away or starts again from deliver nothing denied
# (IPv4 and IPv6, UDP and TCP SYN); the same shapes to allowed ports, and programs' own fragmented
# traffic, arrive.
add_test(NAME e2e.frag_shapes COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frag_shapes.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
# (261 s beside the whole suite on two loaded cores.)
set_tests_properties(e2e.frag_shapes PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

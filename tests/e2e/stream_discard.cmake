# Segments the host's stack throws away, urgent data and data on a SYN carry no word past the
# stream inspection (IPv4 and IPv6, scapy against a real server).
add_test(NAME e2e.stream_discard COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/stream_discard.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
# (122 s beside the whole suite on two loaded cores.)
set_tests_properties(e2e.stream_discard PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)

# A connection reopened on the same ports with the same ISN after the peer's FIN, the server's FIN,
# the server's silent forgetting or a reset at the peer's FIN, with a segment the stack purged or
# threw away before the end, is a new stream for the inspection, also where the server answers with
# SYN cookies and the new SYN+ACK is the old one (IPv4 and IPv6, scapy against a real server).
add_test(NAME e2e.reopen COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reopen.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.reopen PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

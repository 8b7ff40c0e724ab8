# The server's stack at its edges (second SYNs, FINs, overlapping out-of-order copies, old and
# far segments, IPv4 options, other MACs, short IP lengths, IPv6 extension headers, a thrown-away
# SYN+ACK in cold start, a second SYN+ACK to this host's client) carries no word past the stream
# inspection (IPv4 and IPv6, scapy against a real server and a real client).
add_test(NAME e2e.stream_edges COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/stream_edges.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
# (354 s beside the whole suite on two loaded cores.)
set_tests_properties(e2e.stream_edges PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)

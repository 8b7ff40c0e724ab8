# A refused segment that begins behind what its receiver holds unacknowledged (a retransmission that
# adds the word) still resets both ends, judged by the applications: this host as server and as a
# client met by a simultaneous open, IPv4 and IPv6.
add_test(NAME e2e.reset_behind COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reset_behind.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> word)
set_tests_properties(e2e.reset_behind PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# The same retransmission with a benign line, after the receiver's acknowledgement of its first bytes
# was lost past the filter: refused at the stream's first byte, it is answered in the receiver's place
# and the receiver reads the whole line.
add_test(NAME e2e.first_bytes_again COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reset_behind.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> line)
set_tests_properties(e2e.first_bytes_again PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

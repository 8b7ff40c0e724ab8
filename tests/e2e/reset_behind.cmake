# A refused segment that begins behind what its receiver holds unacknowledged (a retransmission that
# adds the word) still resets both ends, judged by the applications: this host as server and as a
# client met by a simultaneous open, IPv4 and IPv6.
add_test(NAME e2e.reset_behind COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reset_behind.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.reset_behind PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

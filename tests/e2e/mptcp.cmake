# MPTCP through the filter, IPv4 and IPv6, this host as server and as client: a word sent in halves
# over two subflows is stopped on an inspected port (the ends fall back to TCP), and an uninspected
# port keeps MPTCP.
add_test(NAME e2e.mptcp COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/mptcp.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.mptcp PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

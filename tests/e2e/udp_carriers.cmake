# A UDP server's bytes over carriers beside one flow's datagrams: halves of a word on either side of
# an install (the same rules again, and rules that inspect the port from then on), and forged ICMP
# errors whose quotes a socket reads from its error queue (IPv4 types 3, 4, 5, 11, 12 and IPv6 1 to
# 4 and types it does not know; a quoted IPv4 header of version 0 with options, an IPv6 destination option, errors in fragments),
# and the host's own errors quoting a word the rules forbid it to send; the uninspected ports are the
# oracle of what the stacks deliver (IPv4 and IPv6).
add_test(NAME e2e.udp_carriers COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/udp_carriers.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.udp_carriers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

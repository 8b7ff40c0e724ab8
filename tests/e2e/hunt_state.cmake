# The connection-state hunter's short run: random sequences of real TCP and UDP connections through a
# live filter and an uninspected twin, with closes the filter never saw, reopens of the same ports,
# policies installed mid-flow (between the halves of a word on an inspected UDP flow too) and forged
# ICMP errors quoting live and dead flows, judged by what the applications read (a fixed seed; the long run with a
# seed of its own is `make hunt-state`).
add_test(NAME e2e.hunt_state COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_state.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 50 1)
set_tests_properties(e2e.hunt_state PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# UDP flows of both directions admitted under one policy and denied by the next: no datagram either
# way reaches an application while the denial holds, and the flows carry again once allowed (IPv4 and
# IPv6, explicit denies and allow lists; the twin without the filter reads every datagram).
add_test(NAME e2e.udp_install COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_state.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 1 1 --directed)
set_tests_properties(e2e.udp_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# Each of the peer's in-window forgeries once, at the numbers the host expects (read off the link), on
# a connection of its own (IPv4 with this host as server, IPv6 as client): data, FINs and resets the
# host's stack throws away (a wrong checksum, no ACK, an ACK of unsent bytes, an old timestamp) leave
# the connection carrying both ways past the filter's closing time-out, and a reset the stack takes
# (at its next number, with an old timestamp too) ends it behind the filter as on the twin.
add_test(NAME e2e.forged_in_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_state.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 1 1 --inwin)
set_tests_properties(e2e.forged_in_window PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

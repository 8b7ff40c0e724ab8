# The rule hunter's short run: random packet-rule policies compiled by qvc and installed in a live
# filter, judged probe by probe against the same policy as nftables rules in a twin namespace, both
# families, both directions, two links (a fixed seed; the long run with a seed of its own is
# `make hunt-rules`).
add_test(NAME e2e.hunt_rules COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_rules.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qva_ifaces> 50 1)
set_tests_properties(e2e.hunt_rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)
# Rounds that failed once, replayed: 165 of seed 2026121633 installs a policy after this host's
# segment took a connection up; its SYN+ACK then meets the handshake of a SYN the filter never saw,
# and the peer's SYN of another number must meet the rules (it is another attempt), not ride.
add_test(NAME e2e.hunt_rules_replay COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_rules.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qva_ifaces> 900 2026121633
  --only 165)
set_tests_properties(e2e.hunt_rules_replay PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# Round 0 of seed 1797419374: a bypass rule took the peer's SYN with FIN on a connection's entry past
# the stateful stage; such a segment opens nothing and is the entry's to refuse.
add_test(NAME e2e.hunt_rules_replay_synfin COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_rules.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qva_ifaces> 900 1797419374
  --only 0)
set_tests_properties(e2e.hunt_rules_replay_synfin PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

# The command port's hunter, short run: a seeded random mix of sessions from 64 IPv4 addresses, an
# IPv6 /64 and nobody on loopback (idle, cut handshakes, garbage, strangers' commands, closes and
# reconnects), packets forged in the manager's name (probes, RSTs, ICMP errors) and floods of forged
# probe sources that fill the blacklist beside a real scanner (IPv4 and IPv6: probes and sweeps), while the
# manager (from its address and its NAT's, before and after it moves), root's tool, the heartbeats
# and the blacklist are judged (a fixed seed; the long run with a seed of its own is
# `make hunt-sessions`). The manager's own address and its NAT's are among the sources: neighbours.
add_test(NAME e2e.agent_session_hunter COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_session_hunter.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:qva_control> $<TARGET_FILE:e2e_probe> 1 45 16)
set_tests_properties(e2e.agent_session_hunter PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

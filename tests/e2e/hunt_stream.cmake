# The stream hunter's short run: random TCP segment sequences through a live filter, IPv4 and IPv6,
# this host as server and as client, judged by what the applications read (a fixed seed; the long
# run with a seed of its own is `make hunt-stream`).
add_test(NAME e2e.hunt_stream COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 50 1 --mptcp 0.15)
set_tests_properties(e2e.hunt_stream PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# Sequences of the long run kept as they failed once (seed, numbers, the long run's settings):
# 51623/785, urgent data on a connection the twin's stack opened from a SYN cookie's ACK after a
# reset, which the filter refuses whole; 51623/850, the peer's first bytes sent again with new ones
# over a connection the host holds, which the filter answers in the host's place (the peer sends the
# new ones again from the answer, as a stack does).
add_test(NAME e2e.hunt_stream_replay COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 10 51623 --only 785,850 --jobs 2
  --idle 0.05 --benign 0.25 --routes 0.15 --reacks 0.2)
set_tests_properties(e2e.hunt_stream_replay PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# 2026121623/332 and 582: a SYN of the peer's from the port the host's client connects to again,
# before its SYN, made the client's connection an entry of the peer's, uninspected; the host's SYN
# now opens an entry of its own. 376: a segment after the first byte once a bare ACK there ended the
# handshake.
add_test(NAME e2e.hunt_stream_replay_forged_syn COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 10 2026121623 --only 332,376,582 --jobs 3
  --idle 0.05 --benign 0.25 --routes 0.15 --reacks 0.2)
set_tests_properties(e2e.hunt_stream_replay_forged_syn PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# One sequence each, as it failed once:
# 2026121624/836 and 2026121641/362: the peer's clock jumps by just under 2^31, and its next segment,
# its first bytes again, is refused by the filter in the host's place; the twin's stack took that
# segment's timestamp, the inspected one never saw it, and the peer's later segments (urgent data
# among them) are old to the inspected stack alone, which throws them away itself.
# 2026121657/168: a Fast Open SYN again after an ICMP error dropped the host's half-open connection,
# refused by the filter (an open a real client makes again) while the twin's play went on to stop
# at a later open of its own.
foreach(replay IN ITEMS "2026121624 836" "2026121641 362" "2026121657 168")
  separate_arguments(replay)
  list(GET replay 0 seed)
  list(GET replay 1 num)
  add_test(NAME e2e.hunt_stream_replay_${seed}_${num} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 10 ${seed} --only ${num} --jobs 1
    --idle 0.05 --benign 0.25 --routes 0.15 --reacks 0.2)
  set_tests_properties(e2e.hunt_stream_replay_${seed}_${num} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endforeach()
# MPTCP peers, as the generator found them on the code that scanned each subflow apart (seed 7): the
# word sent in pieces over two subflows, a joined one and the first reset between them, with the host
# as server (4: IPv4, 0: IPv6) and as client (2: IPv4, 5: IPv6); the inspected application read it.
add_test(NAME e2e.hunt_stream_replay_mptcp COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 10 7 --only 0,2,4,5 --jobs 2 --mptcp 1)
set_tests_properties(e2e.hunt_stream_replay_mptcp PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

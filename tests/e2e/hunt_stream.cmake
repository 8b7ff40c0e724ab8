# The stream hunter's short run: random TCP segment sequences through a live filter, IPv4 and IPv6,
# this host as server and as client, judged by what the applications read (a fixed seed; the long
# run with a seed of its own is `make hunt-stream`).
add_test(NAME e2e.hunt_stream COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_stream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 50 1)
set_tests_properties(e2e.hunt_stream PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

# A SYN cookie's ACK that starts the stream up to three numbers before or after the first byte the
# SYN named (the cookie's MSS index takes up the difference): the stack opens the connection there,
# and the inspected server never reads the word (scapy against a real server, IPv4 and IPv6).
add_test(NAME e2e.cookie_early COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cookie_early.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.cookie_early PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# A peer's SYN of the same ports after a close the filter never saw (both resets lost, after a FIN or
# not) or over an entry the filter only guessed from a SYN+ACK the stack threw away meets the rules as
# a new connection's: a rule that drops incoming SYNs refuses it as it refuses a fresh tuple's.
add_test(NAME e2e.syn_reopen COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/syn_reopen.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.syn_reopen PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

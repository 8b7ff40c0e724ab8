# A policy of many IPS patterns installs and acts on live traffic. make test installs 9,000 patterns
# (an automaton past the old limit of 2^18 states) through qvfc; scripts/big-policy installs 50,000
# (an image over 32 MiB) through qvfc and through the agent.
add_test(NAME e2e.big_policy COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/big_policy.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:confthread_probe> 9000)
set_tests_properties(e2e.big_policy PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

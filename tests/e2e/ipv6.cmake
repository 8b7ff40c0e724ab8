# IPv6 goes through the filter's queues and is judged by IPv6 rules and stateful inspection.
add_test(NAME e2e.ipv6 COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ipv6.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.ipv6 PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

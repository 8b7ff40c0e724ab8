# ICMPv6 packet rules act in the direction and on the interfaces they name.
add_test(NAME e2e.icmp6_rules COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/icmp6_rules.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.icmp6_rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

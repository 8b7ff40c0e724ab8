# Rules on frame types the netfilter-queue hooks never see are named by qvc and by the filter.
add_test(NAME e2e.arp_rule COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/arp_rule.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.arp_rule PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

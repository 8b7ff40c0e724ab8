# A UDP flood larger than the filter's queue: denied datagrams never get past, the overflow is
# counted, allowed traffic flows right after.
add_test(NAME e2e.flood COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/flood.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.flood PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 90)

# Urgent data on an inspected connection resets both ends, judged by real applications (IPv4 and
# IPv6, either direction, the urgent byte inline or out of band): never a silent stall, never the word.
add_test(NAME e2e.urgent_reset COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/urgent_reset.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.urgent_reset PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# A connection type's port and ICMP texts act as written or are refused with their lines.
add_test(NAME e2e.ctype_text COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ctype_text.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.ctype_text PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

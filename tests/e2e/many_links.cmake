# A host with 40 links: the newest, beyond the interface masks, is judged like any other.
add_test(NAME e2e.many_links COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/many_links.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
  $<TARGET_FILE:qva_ifaces>)
set_tests_properties(e2e.many_links PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

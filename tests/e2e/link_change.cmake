# An interface keeps its device id, its configuration row and its scoped rules across a link change.
add_test(NAME e2e.link_change COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/link_change.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
  $<TARGET_FILE:qva_ifaces>)
set_tests_properties(e2e.link_change PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

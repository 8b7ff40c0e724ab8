# Connections open before an install, met in the middle after it: an inspected one is refused, an
# uninspected one carries on.
add_test(NAME e2e.midstream COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/midstream.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.midstream PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# A context program of the rule engine judging live packets.
add_test(NAME e2e.context COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/context.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.context PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

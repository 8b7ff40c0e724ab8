# A filter killed under a flood leaves the host closed; a new one or an orderly stop opens it.
add_test(NAME e2e.fail_closed COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fail_closed.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.fail_closed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

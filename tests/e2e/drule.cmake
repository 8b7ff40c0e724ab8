# A rule program's dynamic rule opens one data connection through a deny rule, live.
add_test(NAME e2e.drule COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/drule.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.drule PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

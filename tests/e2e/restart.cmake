# The filter from start to stop: a restart and a kill then start under a stream deliver nothing
# denied, a squatter of user nobody cannot stop a restart, removed or bypassed jumps come back.
add_test(NAME e2e.restart COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/restart.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.restart PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

# A second filter in a namespace refuses to start and leaves the first one filtering.
add_test(NAME e2e.instance COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instance.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.instance PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

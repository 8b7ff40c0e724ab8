# Ten installs of a configuration under a flood of 100,000 denied datagrams a second: none gets through.
add_test(NAME e2e.swap_flood COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/swap_flood.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.swap_flood PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

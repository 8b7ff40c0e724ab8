# Fragments with another Next Header, beside a bypass rule, or straggling past the sweep reach the rules whole.
add_test(NAME e2e.frag_routes COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frag_routes.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.frag_routes PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Request URIs normalised before their patterns match, on live curl/nginx traffic through nfqueue.
add_test(NAME e2e.uri COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/uri.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.uri PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

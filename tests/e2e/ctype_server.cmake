# Connection types bound to one server address: an IPS filter acts on its server only.
add_test(NAME e2e.ctype_server COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ctype_server.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.ctype_server PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The agent's SSL key service on real handshakes, and answering the filter's key requests.
if(TARGET sslkey_probe)
  add_test(NAME e2e.sslkey COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sslkey.sh
    $<TARGET_FILE:rating_probe> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:sslkey_probe>)
  set_tests_properties(e2e.sslkey PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

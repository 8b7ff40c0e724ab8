# The lexer over live IP headers: a context that lexes the TTL decides a packet rule.
add_test(NAME e2e.lex_ttl COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lex_ttl.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
  ${CMAKE_SOURCE_DIR}/driver/qvx/tests/lex/ipv4.xml)
set_tests_properties(e2e.lex_ttl PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Address entries act on their own family: IPv6 entries never judge IPv4 datagrams, nor the reverse.
add_test(NAME e2e.address_family COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/address_family.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.address_family PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

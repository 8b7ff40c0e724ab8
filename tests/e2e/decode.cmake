# Bodies inspected decoded on live traffic through nfqueue: a base64 attachment (swaks to aiosmtpd)
# and a gzip response (nginx gzip on, curl).
add_test(NAME e2e.decode COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/decode.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.decode PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

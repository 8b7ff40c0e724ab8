# Gzip responses on one keep-alive connection through a zed rule: clean ones pass unrecorded, a
# pattern in a later member of a later response is caught.
add_test(NAME e2e.gzip_keepalive COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gzip_keepalive.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.gzip_keepalive PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# A block page for a long Host and URI arrives whole over links of MTU 1280, through nfqueue and to a
# client inside the wire back-end.
add_test(NAME e2e.blockpage_mtu COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/blockpage_mtu.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qva_rater>
  ${PROJECT_SOURCE_DIR}/driver/qvx/tests/lex/http.xml)
set_tests_properties(e2e.blockpage_mtu PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

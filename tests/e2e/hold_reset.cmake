# A reset while this host's request is held for a URL rating reaches the server that holds the bytes
# before the held ones unacknowledged, judged by the applications.
add_test(NAME e2e.hold_reset COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hold_reset.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:qva_rater>
  ${PROJECT_SOURCE_DIR}/driver/qvx/tests/lex/http.xml)
set_tests_properties(e2e.hold_reset PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

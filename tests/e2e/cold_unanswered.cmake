# In a cold start only what this host answers stands: a segment it threw away unanswered leaves no
# entry that would carry the same ports' SYN past the rules; a connection open before the install
# carries on.
add_test(NAME e2e.cold_unanswered COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cold_unanswered.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.cold_unanswered PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

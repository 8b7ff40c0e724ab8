# qvc refuses a connection type of more filters than the filter installs, with a message naming the
# limit; the largest it accepts installs.
add_test(NAME e2e.filter_limits COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/filter_limits.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.filter_limits PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

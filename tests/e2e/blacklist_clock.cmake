# The filter's blacklist under a wall clock stepped ahead and back (libfaketime): each entry refuses
# its peer for its whole lifetime and no longer.
add_test(NAME e2e.blacklist_clock COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/blacklist_clock.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.blacklist_clock PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

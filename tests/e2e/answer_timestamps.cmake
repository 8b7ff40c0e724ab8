# The filter's answer in the host's place on a connection with timestamps carries them as the host's
# segments do, and a Linux peer's kernel takes it (tshark reads the option; IPv4 and IPv6).
add_test(NAME e2e.answer_timestamps COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/answer_timestamps.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.answer_timestamps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

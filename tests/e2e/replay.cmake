# The rule engine's harness over HTTP traffic captured in two namespaces.
add_test(NAME e2e.replay COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/replay.sh $<TARGET_FILE:qvx_replay> $<TARGET_FILE:qvc>)
set_tests_properties(e2e.replay PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

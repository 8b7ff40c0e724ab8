# The rule engine's harness over HTTP traffic captured in two namespaces. (Some 3 s on a quiet
# machine; its bound is for one whose other work holds a load of several times its cores.)
add_test(NAME e2e.replay COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/replay.sh $<TARGET_FILE:qvx_replay> $<TARGET_FILE:qvc>)
set_tests_properties(e2e.replay PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

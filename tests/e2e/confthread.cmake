# The agent's configuration thread with qva_filter in a namespace: signed configurations through
# Update, compiled by qvc and loaded into the running filter.
add_executable(confthread_probe confthread_probe.cc)
qv_warnings(confthread_probe)
target_link_libraries(confthread_probe PRIVATE qv_agentlib)
add_test(NAME e2e.confthread COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/confthread.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:confthread_probe>)
set_tests_properties(e2e.confthread PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

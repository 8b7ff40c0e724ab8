# qva_filter on 4 queues per direction judging a flood with TLS sessions in it, then stopped under
# a flood, under ThreadSanitizer: make tsan only. The second run installs two images in turn while
# the traffic goes on.
if(QV_TSAN)
  add_test(NAME e2e.threads COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/threads.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
    $<TARGET_FILE:ssl_answerer>)
  set_tests_properties(e2e.threads PROPERTIES LABELS tsan RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
  # The same with 20 installs of two images in turn under the traffic.
  add_test(NAME e2e.threads_installs COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/threads.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
    $<TARGET_FILE:ssl_answerer> 20)
  set_tests_properties(e2e.threads_installs PROPERTIES LABELS tsan RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 400)
  # qv_agent of the same build beside the filter: commands, heartbeats, applies, integrity and
  # log-inspection work and link changes at once, then SIGTERM.
  add_test(NAME e2e.agent_threads COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_threads.sh
    $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
    $<TARGET_FILE:qvm_standin> ${PROJECT_SOURCE_DIR}/agent/loginspect/engine/tests/ruleset)
  set_tests_properties(e2e.agent_threads PROPERTIES LABELS tsan RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 400)
endif()

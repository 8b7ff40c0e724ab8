# qva_filter under ThreadSanitizer while links churn with and without traffic, the pulse on, a
# device client from the moment the device appears, TLS key answers beside MTU changes, a restart
# and a stop under the pulse: make tsan only.
if(QV_TSAN)
  add_test(NAME e2e.threads_links COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/threads_links.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
    $<TARGET_FILE:ssl_answerer>)
  set_tests_properties(e2e.threads_links PROPERTIES LABELS tsan RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 400)
endif()

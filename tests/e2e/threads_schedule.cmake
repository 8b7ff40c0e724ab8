# qva_filter under ThreadSanitizer on 4 queues, floods judged by scheduled rules (their check times
# and data-log times shared by every queue thread): make tsan only.
if(QV_TSAN)
  add_test(NAME e2e.threads_schedule COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/threads_schedule.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
  set_tests_properties(e2e.threads_schedule PROPERTIES LABELS tsan RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# URL rating holds, block pages and redirects, and the segment queues, on real traffic.
add_executable(rating_probe rating_probe.cc)
qv_warnings(rating_probe)
target_link_libraries(rating_probe PRIVATE qva_conn qva_core qva_host)
add_test(NAME e2e.rating COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/rating.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:rating_probe> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>
  $<TARGET_FILE:qva_rater> ${PROJECT_SOURCE_DIR}/driver/qvx/tests/lex/http.xml)
set_tests_properties(e2e.rating PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

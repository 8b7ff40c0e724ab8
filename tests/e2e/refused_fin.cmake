# A FIN the segment queues refuse closes nothing: the host's socket stays established and the
# connection goes on past the closing time-out.
add_test(NAME e2e.refused_fin COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/refused_fin.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.refused_fin PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

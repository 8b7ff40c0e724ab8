# Deny rules under true contexts hold from the first packet after each install, on 4 queues under
# floods: no queue thread takes a context's result before its program gave it.
add_test(NAME e2e.context_install COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/context_install.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.context_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

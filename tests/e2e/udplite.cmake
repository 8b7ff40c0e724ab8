# UDP-Lite goes where its rules send it: delivered without a rule that drops it, over both families
# and with partial checksum coverage; dropped like other unallowed traffic under an allow rule.
add_test(NAME e2e.udplite COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/udplite.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
# (162 s beside the whole suite on two loaded cores.)
set_tests_properties(e2e.udplite PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400)

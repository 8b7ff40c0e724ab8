# The agent's diagnostic package, fetched as the manager fetches it; a user's link and FIFO in the
# crash folder are not read through.
add_test(NAME e2e.agent_diag COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_diag.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>
  ${PROJECT_SOURCE_DIR}/agent/comm/tests/fixtures/support_test.key)
# Two starts of the agent (each 40 to 65 s beside a load of 20 to 25 on 8 cores, the key derivation
# of its encrypted databases under the sanitizer's allocator) and four packages: 188 s there, a third
# of its bound (300 doubled), which a load of about 50 would pass while the test makes progress.
set_tests_properties(e2e.agent_diag PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 450)

# The activated, hardened agent daemon obeys only its manager: its own certificate from elsewhere,
# idle local connections, wrong passwords, refused sessions, /proc and the TLS 1.2 suites.
add_test(NAME e2e.agent_trust COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_trust.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:qva_control>)
# Beside a load of 20 to 25 on 8 cores it took 190 to 210 s, a third of it the agent's start (40 to
# 65 s: the key derivation of its encrypted databases, some 8 s of CPU under the sanitizer's
# allocator), the rest requests of a second or more each; its waits are each bound to their event.
# Beside a load of about 50 it ran past 600 s (300 doubled) while making progress.
set_tests_properties(e2e.agent_trust PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 450)

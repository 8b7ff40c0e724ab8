# Payload filters on live traffic (curl and nginx, swaks and aiosmtpd, dig and dnsmasq) against the
# harness over the same packets.
add_test(NAME e2e.match COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/match.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe> $<TARGET_FILE:qvx_replay>)
set_tests_properties(e2e.match PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

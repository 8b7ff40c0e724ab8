# Two relay agents as daemons beside their filters: the second updates its components from the
# first one's relay (mirror over https, a corrupted package, a bundle, a rollback).
add_test(NAME e2e.relay_update COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/relay_update.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:icf> $<TARGET_FILE:icfrelay> $<TARGET_FILE:qvvp>
  ${PROJECT_SOURCE_DIR}/standins/icf/make_feed.py)
# With every core far oversubscribed (a load of 40 on 8 cores) it ran past 400 s.
set_tests_properties(e2e.relay_update PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

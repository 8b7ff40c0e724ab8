# File integrity on the agent daemon as editors save files (sed -i, rename over, in place, truncate,
# link and unlink), reported once each as an update and stored as on disk; the agent started with a
# relative compiler path.
add_test(NAME e2e.agent_saves COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_saves.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
# Its waits, each bounded by the clock, add up to some 1540 s at most (the filter and the daemon
# started 120, the policy 90, the baseline 120, the probe and its settling 218, the saves 90 and their
# settling 98, two scans 120, a rescan seen open 60 up to five times and the scan asked during it
# 200, the stop 180); on a machine loaded far past ten tests at once the work between them took up to
# 250 s. A wait that runs out says which one before the timeout would end the test. It passes in 80 to
# 360 s.
set_tests_properties(e2e.agent_saves PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)

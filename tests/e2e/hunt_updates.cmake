# The update hunter's short run: seeded random packages, planted links, kills at random moments and at
# every step of a small install, full disks and rollbacks against the component update thread, and a
# relay's web server under random clients, judged by the files themselves and by du (a fixed seed;
# the long run with a seed of its own is `make hunt-updates`).
add_test(NAME e2e.hunt_updates COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/hunt_updates.py
  --probe $<TARGET_FILE:update_probe> --libicf $<TARGET_FILE:icf> --libicfrelay $<TARGET_FILE:icfrelay>
  --qvvp $<TARGET_FILE:qvvp> --seconds 40 --seed 1)
set_tests_properties(e2e.hunt_updates PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400)
# The sweep's items where a stop cuts a folder's replacement (the rollback copy made from the snapshot,
# and the start that mends it) or a failed install's snapshot while it goes (after a rollback used its
# copy up), product.xml or the journal then lost, replayed on their own (seed 1's round 1, every item in turn).
add_test(NAME e2e.hunt_updates_replace COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/hunt_updates.py
  --probe $<TARGET_FILE:update_probe> --libicf $<TARGET_FILE:icf> --libicfrelay $<TARGET_FILE:icfrelay>
  --qvvp $<TARGET_FILE:qvvp> --seconds 400 --seed 1 --round-seed 1 --rounds 1 --sweep --steps 0
  --sweep-match "^failed|recover-repl|keep")
set_tests_properties(e2e.hunt_updates_replace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

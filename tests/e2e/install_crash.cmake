# A relay agent killed at each point of an install of a component of 2,000 files holds one whole
# version after its restart, with an event naming it.
add_test(NAME e2e.install_crash COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_crash.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:icf> $<TARGET_FILE:icfrelay> $<TARGET_FILE:qvvp>
  ${PROJECT_SOURCE_DIR}/standins/icf/make_feed.py points)
# Four kills, a rollback and a last update, each with a restart: about 110 s a round beside the whole
# suite on two loaded cores (600 s ran out there after the rollback).
set_tests_properties(e2e.install_crash PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
# Killed in the renames of a 300-file install, its journal then cut, garbage, lost or misleading, or
# product.xml cut: the start brings the files to one whole version from what is on disk.
add_test(NAME e2e.install_journal COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_crash.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:icf> $<TARGET_FILE:icfrelay> $<TARGET_FILE:qvvp>
  ${PROJECT_SOURCE_DIR}/standins/icf/make_feed.py journal)
# (690 s beside the whole suite on two loaded cores.)
set_tests_properties(e2e.install_journal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
# Killed in the renames of a 300-file install, then its journal and product.xml both removed, or
# product.xml alone; an update killed 0.3 s after it was asked for; an update whose files do not fit on
# the library's disk: each start and each failure says what it found, and one whole version stays.
add_test(NAME e2e.install_gone COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_crash.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>
  $<TARGET_FILE:qvm_standin> $<TARGET_FILE:icf> $<TARGET_FILE:icfrelay> $<TARGET_FILE:qvvp>
  ${PROJECT_SOURCE_DIR}/standins/icf/make_feed.py gone)
set_tests_properties(e2e.install_gone PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)

# The file-integrity hunter's short run: a minute of seeded random file operations over a folder the
# agent watches, with SIGKILLs of the agent, judged by the files themselves (make hunt-integrity runs
# it for longer with a new seed).
add_test(NAME e2e.agent_fs_hunter COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_fs_hunter.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control> 7 60)
set_tests_properties(e2e.agent_fs_hunter PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A late round met again: seed 77327 from round 17 (links followed; folders bound at two places, links
# into them and an overlay whose layer is seen through them, so that some names lead back into their
# own path), its first round only, without the replacements of the folders links lead to that came
# later (they would make other rounds of the seed).
add_test(NAME e2e.agent_fs_hunter_77327 COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_fs_hunter.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control> 77327 2)
set_tests_properties(e2e.agent_fs_hunter_77327 PROPERTIES ENVIRONMENT "FS_HUNTER_FROM=17;FS_HUNTER_TARGET_SWAPS=0" SKIP_RETURN_CODE 77 TIMEOUT 900)

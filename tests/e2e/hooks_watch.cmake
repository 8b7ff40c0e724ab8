# The filter's hooks watched without a process while unchanged, and restored within a second from
# every change tried, with the iptables tools of the nf_tables kind and of the legacy kind.
foreach(kind nft legacy)
  add_test(NAME e2e.hooks_watch_${kind} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hooks_watch.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe> ${kind})
  set_tests_properties(e2e.hooks_watch_${kind} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endforeach()

# The filter's hooks watched without a process while unchanged, and restored within a second from
# every change tried, with the iptables tools of the nf_tables kind and of the legacy kind.
foreach(kind nft legacy)
  add_test(NAME e2e.hooks_watch_${kind} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hooks_watch.sh
    $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe> ${kind})
  # (Over 240 s beside other tests at a load of 55 on eight cores, every check passing: each repair
  # then took 3-12 s.)
  set_tests_properties(e2e.hooks_watch_${kind} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 480)
endforeach()

# The fragment hunter's short run: random datagrams cut into fragments of random shapes, sent at once
# to the stack alone and to the same stack behind a filter (its own reassembly, and the kernel's),
# IPv4 and IPv6, judged by what the applications read (a fixed seed; the long run with a seed of its
# own is `make hunt-frag`).
add_test(NAME e2e.hunt_frag COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_frag.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 50 1)
set_tests_properties(e2e.hunt_frag PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

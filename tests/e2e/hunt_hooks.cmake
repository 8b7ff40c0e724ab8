# The hooks hunter's short run: random operations on the tables and on the filter's life under a
# stream of datagrams, judged by what the receivers read (a fixed seed; the long run with a seed of
# its own is `make hunt-hooks`).
add_test(NAME e2e.hunt_hooks COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hunt_hooks.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> 60 1)
set_tests_properties(e2e.hunt_hooks PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420)

# Reassembly and tunnel stripping on real traffic between two namespaces.
add_test(NAME e2e.reasm_tunnel COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reasm_tunnel.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.reasm_tunnel PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

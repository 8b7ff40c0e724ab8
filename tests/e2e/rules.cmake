# Packet rules and the blacklist on real traffic between two namespaces.
add_executable(e2e_probe e2e_probe.cc)
qv_warnings(e2e_probe)
target_link_libraries(e2e_probe PRIVATE qvadev)
add_test(NAME e2e.rules COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/rules.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The stateful filter on real traffic between two namespaces.
add_test(NAME e2e.conntrack COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/conntrack.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe>)
set_tests_properties(e2e.conntrack PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
add_executable(conn_probe conn_probe.cc)
qv_warnings(conn_probe)
target_link_libraries(conn_probe PRIVATE qva_conn qva_core qva_host)
set_property(TEST e2e.conntrack APPEND PROPERTY ENVIRONMENT "CONN_PROBE=$<TARGET_FILE:conn_probe>")

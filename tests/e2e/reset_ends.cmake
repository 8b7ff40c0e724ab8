# Both ends of a connection the IPS denies read ECONNRESET: IPv4, IPv6, link-local, IPv4-mapped
# sockets and addresses of another interface, this host as server and as client.
add_test(NAME e2e.reset_ends COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reset_ends.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc>)
set_tests_properties(e2e.reset_ends PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

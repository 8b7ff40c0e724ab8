# A reset built by the module for a denied segment, and frames handed in by ioctl 50, checked in the
# peer namespace.
add_executable(reset_probe reset_probe.cc)
qv_warnings(reset_probe)
target_link_libraries(reset_probe PRIVATE qva_core qva_host qvadev)
add_test(NAME e2e.reset COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reset.sh
  $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:reset_probe>)
# 136 to 181 s beside a load of 18 to 20 on 8 cores, half its former bound (180 doubled): most of it
# the starts of tshark and scapy under that load, each wait bound to its event.
set_tests_properties(e2e.reset PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

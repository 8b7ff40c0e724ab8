# The SSL key service's stand-in: answers the filter's key requests from PEM keys.
find_package(OpenSSL REQUIRED)
add_executable(ssl_answerer ssl_answerer.cc)
qv_warnings(ssl_answerer)
target_link_libraries(ssl_answerer PRIVATE qvadev qv_common OpenSSL::Crypto)
add_test(NAME e2e.ssl COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ssl.sh
  $<TARGET_FILE:rating_probe> $<TARGET_FILE:qvc> $<TARGET_FILE:qvfc> $<TARGET_FILE:e2e_probe> $<TARGET_FILE:ssl_answerer>)
set_tests_properties(e2e.ssl PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 500)

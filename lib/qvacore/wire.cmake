# The wire half of QvaCore: TLS, HTTP, the XML object model and its core records, zip archives.
find_package(OpenSSL 3 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(qvacore_wire STATIC
  ${CMAKE_CURRENT_LIST_DIR}/xmlobject.cc
  ${CMAKE_CURRENT_LIST_DIR}/records.cc
  ${CMAKE_CURRENT_LIST_DIR}/zip.cc
  ${CMAKE_CURRENT_LIST_DIR}/tls.cc
  ${CMAKE_CURRENT_LIST_DIR}/netstream.cc
  ${CMAKE_CURRENT_LIST_DIR}/http.cc
  ${CMAKE_CURRENT_LIST_DIR}/listenports.cc
  ${CMAKE_CURRENT_LIST_DIR}/hostmetadata.cc
  ${CMAKE_CURRENT_LIST_DIR}/interfaces.cc
)
qv_warnings(qvacore_wire)
target_link_libraries(qvacore_wire PUBLIC qvacore OpenSSL::SSL OpenSSL::Crypto EXPAT::EXPAT PkgConfig::LIBZIP)

qv_test(qvacore_wire_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/xmlobject_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zip_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/https_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/listenports_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/hostmetadata_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/netstream_test.cc
  LIBS qvacore_wire)

qv_fuzz(qvacore_http_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_fuzz.cc LIBS qvacore_wire
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_http)
qv_fuzz(qvacore_http_client_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_client_fuzz.cc LIBS qvacore_wire
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_http_client)

# Runtime half of QvaCore: threads, ticks, logging and trace, the settings file, command line,
# files, process execution, dynamic libraries, regular expressions, crash handler, helpers.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

add_library(qvacore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CmdLine.cc
  ${CMAKE_CURRENT_LIST_DIR}/Log.cc
  ${CMAKE_CURRENT_LIST_DIR}/Runnable.cc
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/Time.cc
  ${CMAKE_CURRENT_LIST_DIR}/Util.cc
)
qv_warnings(qvacore)
target_link_libraries(qvacore PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})

qv_test(qvacore_runtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CmdLine_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Runnable_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Settings_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Time_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Util_test.cc
  LIBS qvacore)

# Runtime half of QvaCore: threads, ticks, logging and trace, the settings file, command line,
# files, process execution, dynamic libraries, regular expressions, crash handler, helpers.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

add_library(qvacore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CmdLine.cc
  ${CMAKE_CURRENT_LIST_DIR}/CrashHandler.cc
  ${CMAKE_CURRENT_LIST_DIR}/DynamicLibrary.cc
  ${CMAKE_CURRENT_LIST_DIR}/Files.cc
  ${CMAKE_CURRENT_LIST_DIR}/Log.cc
  ${CMAKE_CURRENT_LIST_DIR}/Process.cc
  ${CMAKE_CURRENT_LIST_DIR}/Regex.cc
  ${CMAKE_CURRENT_LIST_DIR}/Runnable.cc
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/Setup.cc
  ${CMAKE_CURRENT_LIST_DIR}/Time.cc
  ${CMAKE_CURRENT_LIST_DIR}/Util.cc
)
qv_warnings(qvacore)
target_link_libraries(qvacore PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})

# Two small libraries for the dynamic-loading test: one complete, one with a symbol nobody defines.
add_library(qvacore_dltest SHARED ${CMAKE_CURRENT_LIST_DIR}/tests/dltest_lib.cc)
add_library(qvacore_dltest_unresolved SHARED ${CMAKE_CURRENT_LIST_DIR}/tests/dltest_unresolved.cc)
qv_warnings(qvacore_dltest)
qv_warnings(qvacore_dltest_unresolved)

qv_test(qvacore_runtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CmdLine_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/CrashHandler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/DynamicLibrary_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Process_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Regex_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Runnable_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Settings_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Setup_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Time_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/Util_test.cc
  LIBS qvacore)
add_dependencies(qvacore_runtime_test qvacore_dltest qvacore_dltest_unresolved)
target_compile_definitions(qvacore_runtime_test PRIVATE
  QV_DLTEST_LIB="$<TARGET_FILE:qvacore_dltest>"
  QV_DLTEST_UNRESOLVED_LIB="$<TARGET_FILE:qvacore_dltest_unresolved>")

qv_fuzz(qvacore_settings_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/Settings_fuzz.cc LIBS qvacore
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/corpus/settings)

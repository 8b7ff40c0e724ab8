# The whole system as `make run` shows it (scripts/run --once and a stop by SIGTERM).
add_test(NAME e2e.system COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system.sh ${PROJECT_SOURCE_DIR}/scripts/run
  ${CMAKE_BINARY_DIR})
set_tests_properties(e2e.system PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400)

# The shared cleanup of the end-to-end scripts signals only processes that are still the script's own.
add_test(NAME e2e.lib_kill COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lib_kill.sh)
set_tests_properties(e2e.lib_kill PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

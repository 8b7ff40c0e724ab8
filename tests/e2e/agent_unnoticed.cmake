# File integrity on the agent daemon for changes that give no change notice, or one that names
# another place: a write through a shared mapping, a file system or an overlay mounted over a watched
# folder and taken away, an overlay's lower layer changed at its own place while the overlay is seen at
# another watched place, folders bound over watched ones, a watched folder that is a symbolic link
# (and a file system mounted at its target), a set that follows links to folders; the records are
# the files.
add_test(NAME e2e.agent_unnoticed COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_unnoticed.sh
  $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
  $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
set_tests_properties(e2e.agent_unnoticed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600)

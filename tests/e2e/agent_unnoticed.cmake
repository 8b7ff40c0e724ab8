# File integrity on the agent daemon for changes that give no change notice, or one that names
# another place: a write through a shared mapping, a file system or an overlay mounted over a watched
# folder and taken away, an overlay's lower layer changed at its own place while the overlay is seen at
# another watched place, folders bound over watched ones, a watched folder that is a symbolic link
# (and a file system mounted at its target), a set that follows links to folders; the records are
# the files.
# The steps come in three parts, each with its own agent and trees, that run beside each other:
# files (a mapping, two names, a file replaced, mounts, an overlay and binds over watched folders),
# layers (an overlay seen at another watched place, a watched folder that is a link) and follow.
# Each part took 1,000 to 1,250 s beside the other two at a load of 25 to 31 on 8 cores (the whole
# took 2,510 s there); the bound is twice that (and doubled again in CMakeLists.txt, as every part's).
foreach(part files layers follow)
  add_test(NAME e2e.agent_unnoticed_${part} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_unnoticed.sh ${part}
    $<TARGET_FILE:qv_agent> $<TARGET_FILE:qva_filter> $<TARGET_FILE:qvc> $<TARGET_FILE:qvm_standin>
    $<TARGET_FILE:sealed_key_probe> $<TARGET_FILE:qva_control>)
  set_tests_properties(e2e.agent_unnoticed_${part} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 2700)
endforeach()

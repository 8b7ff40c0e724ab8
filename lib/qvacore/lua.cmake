# The Lua script thread of QvaCore (the agent's test-mode data generator runs in it).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)

add_library(qvacore_lua STATIC ${CMAKE_CURRENT_LIST_DIR}/LuaThread.cc)
qv_warnings(qvacore_lua)
target_link_libraries(qvacore_lua PUBLIC qvacore PkgConfig::LUA54)

qv_test(qvacore_lua_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/LuaThread_test.cc LIBS qvacore_lua)

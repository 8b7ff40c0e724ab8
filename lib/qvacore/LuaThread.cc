#include "qvacore/LuaThread.h"

#include <lua.hpp>

#include <utility>

#include "qvacore/Log.h"

namespace QvaCore {

void CApp::Set(const std::string& name, const std::string& value)
{
    std::lock_guard lock(m_Lock);
    m_Values[name] = value;
}

void CApp::Remove(const std::string& name)
{
    std::lock_guard lock(m_Lock);
    m_Values.erase(name);
}

std::map<std::string, std::string> CApp::Values() const
{
    std::lock_guard lock(m_Lock);
    return m_Values;
}

namespace {

// Every this many instructions a running chunk checks whether its thread is to stop.
constexpr int kCheckEvery = 10000;
const char kThreadKey = 0;  // registry key of the running CLuaThread

CRunnable* ThreadOf(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kThreadKey);
    auto* thread = static_cast<CRunnable*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return thread;
}

int Wait(lua_State* L)
{
    lua_Integer ms = luaL_checkinteger(L, 1);
    unsigned wait = ms <= 0 ? 0u : ms >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<unsigned>(ms);
    lua_pushboolean(L, ThreadOf(L)->TestDestroy(wait));
    return 1;
}

int Stopping(lua_State* L)
{
    lua_pushboolean(L, ThreadOf(L)->IsExitRequested());
    return 1;
}

void StopHook(lua_State* L, lua_Debug*)
{
    if (ThreadOf(L)->IsExitRequested())
        luaL_error(L, "stopped");
}

}  // namespace

CLuaThread::CLuaThread(std::string name, std::string chunk, std::shared_ptr<const CApp> app,
                       std::vector<std::string> searchDirs)
    : m_Name(std::move(name)), m_Chunk(std::move(chunk)), m_App(std::move(app)), m_SearchDirs(std::move(searchDirs))
{
}

CLuaThread::~CLuaThread()
{
    // The Lua state lives in OnRun; stop the thread while this object is still whole.
    requestExit();
    interrupt();
    join();
}

std::string CLuaThread::GetError() const
{
    std::lock_guard lock(m_ErrorLock);
    return m_Error;
}

void CLuaThread::OnRun()
{
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    lua_State* L = state.get();
    if (!L) {
        std::lock_guard lock(m_ErrorLock);
        m_Error = "no memory for the script";
        LogError("%s: %s", m_Name.c_str(), m_Error.c_str());
        return;
    }
    luaL_openlibs(L);
    lua_pushlightuserdata(L, this);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kThreadKey);
    lua_sethook(L, StopHook, LUA_MASKCOUNT, kCheckEvery);

    lua_newtable(L);
    for (const auto& [name, value] : m_App ? m_App->Values() : std::map<std::string, std::string>{}) {
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, -2, name.c_str());
    }
    lua_setglobal(L, "env");

    static const luaL_Reg functions[] = {{"wait", Wait}, {"stopping", Stopping}, {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "qva");

    // Our directories first, then Lua's own path.
    lua_getglobal(L, "package");
    std::string path;
    for (const auto& dir : m_SearchDirs)
        path += dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "?.lua;";
    lua_getfield(L, -1, "path");
    path += lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);

    int status = luaL_loadbuffer(L, m_Chunk.data(), m_Chunk.size(), m_Name.c_str());
    if (status == LUA_OK)
        status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK && !IsExitRequested()) {
        const char* text = lua_tostring(L, -1);
        std::lock_guard lock(m_ErrorLock);
        m_Error = text ? text : "script error";
        LogError("%s: %s", m_Name.c_str(), m_Error.c_str());
    }
}

}  // namespace QvaCore

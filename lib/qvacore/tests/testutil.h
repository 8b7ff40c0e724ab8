// Helpers shared by the wire tests: shell commands (the oracles), temporary directories, files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

namespace qvtest {

// Runs `cmd` with /bin/sh, standard error joined to the output; `status` gets the exit status.
inline std::string Shell(const std::string& cmd, int* status = nullptr)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary) << data;
}

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        char t[] = "/tmp/qvwireXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

} // namespace qvtest

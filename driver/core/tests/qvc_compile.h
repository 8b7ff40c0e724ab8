// Compiles a filter XML with the real qvc into an image; with `settings`, also reads the image's
// setting words with the independent image decoder. Empty without qvc or when it fails.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

// Runs qvc in `dir` (it looks for its preload file in its working directory) with its output
// discarded. Spawned directly: a shell and an rm around every compile cost more CPU than a third of
// the compile itself, and table tests compile a hundred documents or more.
inline bool qvc_run_in(const std::string& qvc, const std::string& dir)
{
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return false;
    bool ok = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str()) == 0 &&
              posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, 1, 2) == 0;
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(qvc.c_str()), const_cast<char*>("-r"), const_cast<char*>("-c"),
                    const_cast<char*>("in.xml"), const_cast<char*>("-o"), const_cast<char*>("out.bin"), nullptr};
    ok = ok && posix_spawn(&pid, qvc.c_str(), &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!ok)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::vector<uint8_t> qvc_compile(const std::string& xml, std::vector<long long>* settings = nullptr)
{
#ifdef QVC_PROGRAM
    std::string qvc = QVC_PROGRAM;
#else
    return {};
#endif
    char tmpl[] = "/tmp/qva-qvc-XXXXXX";
    if (!mkdtemp(tmpl))
        return {};
    std::string d = tmpl;
    std::ofstream(d + "/in.xml") << xml;
    std::vector<uint8_t> out;
    if (qvc_run_in(qvc, d)) {
        std::ifstream f(d + "/out.bin", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    const char* src = getenv("QV_SOURCE_DIR");
    if (settings && src) {
        std::string dump = "/usr/bin/python3 " + std::string(src) + "/tests/tools/qvcfg_dump.py " + d + "/out.bin";
        if (FILE* p = popen(dump.c_str(), "r")) {
            char line[256];
            unsigned slot;
            long long value;
            while (fgets(line, sizeof line, p))
                if (sscanf(line, "header.setting[%u] = %lld", &slot, &value) == 2 && slot < 1024) {
                    settings->resize(1024, -1);
                    (*settings)[slot] = value;
                }
            pclose(p);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return out;
}

// The image of `xml`, compiled once per process: table tests whose rows share a document load it
// from here instead of running qvc again for the same bytes.
inline const std::vector<uint8_t>& qvc_compile_once(const std::string& xml)
{
    static std::map<std::string, std::vector<uint8_t>> images;
    auto it = images.find(xml);
    if (it == images.end())
        it = images.emplace(xml, qvc_compile(xml)).first;
    return it->second;
}

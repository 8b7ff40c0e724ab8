// Compiles a filter XML with the real qvc into an image; with `settings`, also reads the image's
// setting words with the independent image decoder. Empty without qvc or when it fails.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
    std::string cmd = "cd " + d + " && " + qvc + " -r -c in.xml -o out.bin >/dev/null 2>&1";
    std::vector<uint8_t> out;
    if (system(cmd.c_str()) == 0) {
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
    system(("rm -rf " + d).c_str());
    return out;
}

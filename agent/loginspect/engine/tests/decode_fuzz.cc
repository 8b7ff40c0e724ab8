// Fuzz target: pre-decoding, the decoders of the test rule set (plug-ins included) and the rule
// walk, one analysis message per input line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/loginspect/engine/lorix.h"

#ifndef LORIX_RULESET
#define LORIX_RULESET "agent/loginspect/engine/tests/ruleset"
#endif

static void fatal(void*, const char*, size_t) { __builtin_trap(); }

static void init_engine() {
    static LorixHostConfig cfg{};
    char dir[] = "/tmp/lorix_fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    const char* root = getenv("LORIX_RULESET_DIR");
    std::string rs = root ? root : LORIX_RULESET;
    snprintf(cfg.datadir, sizeof cfg.datadir, "%s", dir);
    snprintf(cfg.configfile, sizeof cfg.configfile, "%s/LAconf.xml", rs.c_str());
    snprintf(cfg.decoderfile, sizeof cfg.decoderfile, "%s/LAdecoders.xml", rs.c_str());
    cfg.exit = fatal;
    OS_LorixInit(&cfg);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        init_engine();
        ready = true;
    }
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t nl = in.find('\n', start);
        if (nl == std::string::npos) nl = in.size();
        std::string line = in.substr(start, nl - start);
        line = line.c_str();
        SendMSG(0, line.c_str(), "/var/log/fuzz.log", '1');
        // The raw form as well: a type, a location and a log of the input's own making.
        if (line.size() > 2) {
            std::string raw = line;
            std::string copy = raw;
            copy.resize(copy.size());
            OS_ProcessEvent(copy.data(), copy.size() + 1);
        }
        start = nl + 1;
    }
    return 0;
}

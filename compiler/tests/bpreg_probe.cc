// Runs bpreg_compile/bpreg_scan for the differential test against python's re. Each input line is
// "PATTERN_HEX TEXT_HEX SPLITS" (SPLITS: comma-separated chunk boundaries, or "-"); each output
// line is "RC END": the compile result and the stream offset at which the first match ends, or -1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/cfg/bpreg.h"

static std::vector<uint8_t> unhex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

int main()
{
    char line[8192];
    while (std::fgets(line, sizeof line, stdin)) {
        char pat[4096], text[4096], splits[4096];
        if (std::sscanf(line, "%4095s %4095s %4095s", pat, text, splits) != 3)
            continue;
        std::vector<uint8_t> p = unhex(pat[0] == '-' ? "" : pat), t = unhex(text[0] == '-' ? "" : text);
        std::vector<size_t> cuts;
        if (splits[0] != '-')
            for (char* s = splits; *s;) {
                cuts.push_back(std::strtoul(s, &s, 10));
                if (*s == ',')
                    ++s;
            }
        cuts.push_back(t.size());
        qvx_bpreg re;
        int rc = bpreg_compile(reinterpret_cast<const char*>(p.data()), p.size(), &re);
        long end = -1;
        if (rc == 0) {
            uint32_t state = 0;
            size_t at = 0;
            for (size_t cut : cuts) {
                int r = bpreg_scan(&re, &state, t.data() + at, cut - at);
                if (r >= 0) {
                    end = state ? long(at + r) : -1; // a zero state: an anchored expression failed
                    break;
                }
                at = cut;
            }
        }
        std::printf("%d %ld\n", rc, end);
    }
    return 0;
}

// The lexer's typedef fixtures over arbitrary streams: the run in one chunk and the run in pieces
// cut where the input says must give the same plug calls, registers, result and records.
// Input: u8 fixture (HTTP requests, HTTP responses, DNS, IPv4 headers), u8 cut seed, the stream.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/core/core_common.h"
#include "driver/qvx/tests/lex_support.h"

namespace {

using namespace qvx_lexing;

qvx_image g_img[3];

bool g_up = [] {
    gf_common_init();
    qvx_init();
    qvx_services_g.log_action = qvx_test_log_action;
    register_plugs();
    const char* names[3] = {"http.xml", "dns.xml", "ipv4.xml"};
    for (int i = 0; i < 3; ++i) {
        std::ifstream in(std::string(QVX_LEX_FIXTURES) + "/" + names[i]);
        std::string xml((std::istreambuf_iterator<char>(in)), {});
        if (!g_img[i].load(qvc_compile(xml)))
            abort();
    }
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)g_up;
    if (size < 2 || size > 4096)
        return -1;
    int which = data[0] & 3;
    uint32_t seed = data[1] * 2654435761u + 1;
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    qvx_image& img = g_img[which == 0 ? 0 : which - 1];
    bool bwd = which == 1;
    lex_result whole = run_lex(img, stream, {}, bwd);
    std::vector<size_t> cuts;
    if (stream.size() <= 64 && (seed & 1)) {
        for (size_t i = 1; i < stream.size(); ++i)
            cuts.push_back(i);
    } else {
        size_t at = 0;
        while (stream.size() > 1) {
            seed = seed * 1103515245u + 12345u;
            at += 1 + (seed >> 8) % (stream.size() / 3 + 1);
            if (at >= stream.size())
                break;
            cuts.push_back(at);
        }
    }
    lex_result split = run_lex(img, stream, cuts, bwd);
    if (!(split == whole)) {
        fprintf(stderr, "whole:\n%s\nsplit:\n%s\n", describe(whole).c_str(), describe(split).c_str());
        abort();
    }
    return 0;
}

// A stand-in for the HTTP lexer: each chunk the glue hands over is cut into lines; a request line
// and its headers go to the HTTP plugs as compiled lexer programs would hand them, a status line to
// the response plug. Every byte is also recorded per direction.
#pragma once

#include <string>

#include "driver/qvx/qvx.h"

namespace http_stand_in {

struct seen {
    std::string fwd, bwd;
};
inline seen& bytes()
{
    static seen s;
    return s;
}

inline void plug(int n, qvx_ctx* ctx, const std::string& token)
{
    qvx_plug_call(n, ctx->cs, ctx->pkt, reinterpret_cast<const uint8_t*>(token.data()), uint32_t(token.size()));
}

inline int engine(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    std::string s(reinterpret_cast<const char*>(data), len);
    (ctx->fwd ? bytes().fwd : bytes().bwd) += s;
    ctx->out_total += len;
    size_t at = 0;
    bool in_request = false;
    while (at < s.size()) {
        size_t eol = s.find("\r\n", at);
        if (eol == std::string::npos)
            eol = s.size();
        std::string line = s.substr(at, eol - at);
        at = eol + 2;
        if (line.rfind("HTTP/", 0) == 0) {
            plug(2, ctx, line);
            continue;
        }
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (!in_request && sp1 != std::string::npos && sp2 > sp1 && line.find("HTTP/", sp2) == sp2 + 1) {
            std::string method = line.substr(0, sp1);
            plug(method == "GET" ? 6 : method == "POST" ? 5 : 7, ctx, method);
            plug(1, ctx, line.substr(sp1 + 1, sp2 - sp1 - 1));
            in_request = true;
            continue;
        }
        size_t colon = line.find(':');
        if (in_request && colon != std::string::npos) {
            plug(3, ctx, line.substr(0, colon));
            size_t v = line.find_first_not_of(' ', colon + 1);
            plug(4, ctx, v == std::string::npos ? "" : line.substr(v));
        }
        if (line.empty())
            in_request = false;
    }
    return 0;
}

} // namespace http_stand_in

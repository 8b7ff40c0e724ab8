// Shared by the lexer tests and fuzz targets: plug handlers that record what they are handed, and a
// run of one direction of a connection over chunks cut where the caller says.
#pragma once

#include <string>
#include <vector>

#include "driver/qvx/qvx.h"
#include "driver/qvx/tests/qvx_harness.h"

namespace qvx_lexing {

inline std::vector<std::string>& plug_calls()
{
    static std::vector<std::string> calls;
    return calls;
}

template <int N>
void record_plug(constate*, core_pkt*, const uint8_t* token, uint32_t len)
{
    std::string s = "plug " + std::to_string(N) + " ";
    s += token ? "[" + std::string(reinterpret_cast<const char*>(token), len) + "]" : "null";
    plug_calls().push_back(s);
}

inline void register_plugs()
{
    qvx_plug_reg(1, record_plug<1>);
    qvx_plug_reg(2, record_plug<2>);
    qvx_plug_reg(3, record_plug<3>);
    qvx_plug_reg(4, record_plug<4>);
    qvx_plug_reg(5, record_plug<5>);
    qvx_plug_reg(6, record_plug<6>);
    qvx_plug_reg(7, record_plug<7>);
}

struct lex_result {
    int rc = 0;
    std::vector<std::string> plugs;
    std::vector<std::pair<int, std::string>> logs; // (action or status, note)
    uint32_t regs[8] = {};                          // c0-c7 after the last chunk (c1, c2 left 0)

    bool operator==(const lex_result& o) const
    {
        return rc == o.rc && plugs == o.plugs && logs == o.logs && std::equal(regs, regs + 8, o.regs);
    }
};

inline std::string describe(const lex_result& r)
{
    std::string s = "rc=" + std::to_string(r.rc) + " regs=";
    for (int i = 0; i < 8; ++i)
        s += std::to_string(r.regs[i]) + (i < 7 ? "," : "");
    for (const auto& p : r.plugs)
        s += "\n  " + p;
    for (const auto& l : r.logs)
        s += "\n  log " + std::to_string(l.first) + " " + l.second;
    return s;
}

// The stream in chunks ending at `cuts` (ascending), on the forward or backward stack; the first
// non-zero result ends the run.
inline lex_result run_lex(qvx_image& img, const std::string& data, const std::vector<size_t>& cuts, bool bwd = false)
{
    qvx_test_log().clear();
    plug_calls().clear();
    qvx_conn conn(img);
    conn.ctx.stack = bwd ? &conn.cs->bwd : &conn.cs->fwd;
    lex_result r;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
        if (end < at)
            continue;
        int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(data.data() + at), uint32_t(end - at));
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        at = end;
        if (rc) {
            r.rc = rc;
            break;
        }
    }
    for (const qvx_logged& l : qvx_test_log())
        r.logs.emplace_back(l.status ? l.status : l.action, l.note);
    r.plugs = plug_calls();
    for (int i = 0; i < 8; ++i)
        r.regs[i] = i == 1 || i == 2 ? 0 : conn.cs->regs[i];
    return r;
}

} // namespace qvx_lexing

// Test harness of the rule engine: images compiled by qvc, read and checked as the module does, and
// a context over one connection whose programs the tests run.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "driver/core/tests/qvc_compile.h"
#include "driver/qvx/qvx.h"

struct qvx_logged {
    int status, action;
    uint32_t filter_id, event;
    std::string note, data;
};

inline std::vector<qvx_logged>& qvx_test_log()
{
    static std::vector<qvx_logged> log;
    return log;
}

inline int qvx_test_log_action(qvx_ctx* ctx, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                               const char* note, uint32_t note_len)
{
    qvx_logged l{status, action, status ? 0u : filter_id, event, {}, {}};
    if (note)
        l.note = note_len ? std::string(note, note_len) : std::string(note);
    if (with_data && ctx->data)
        l.data.assign(reinterpret_cast<const char*>(ctx->data), ctx->data_len);
    qvx_test_log().push_back(l);
    return 0;
}

// A document with one connection type (internal number 1, TCP port 80) and one filter whose event
// rule "t" holds `rule`; `extra` goes inside the connection type.
inline std::string qvx_doc(const std::string& rule, const std::string& extra = "", const std::string& filter_attrs = "")
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n"
           "<var name=\"web:hits\" scope=\"connection\"/>\n<var name=\"web:g\" scope=\"global\"/>\n" +
           extra + "</conType>\n<filter id=\"12\" ctype=\"7\" name=\"f12\"" + filter_attrs + ">\n<rule event=\"t\">" + rule +
           "</rule>\n</filter>\n</fset>\n";
}

struct qvx_image {
    std::vector<uint64_t> mem;
    qvx_config_header* hdr = nullptr;
    qvx_filter_set* fs = nullptr;
    std::string error;
    size_t len = 0;

    uint32_t gen = 0;

    // Each image gets a generation no other image of the process had, as an install does: the
    // engine keys what it caches per filter set by its address and generation, and an image freed
    // and the next one made at the same address must not find the first one's entries.
    bool load(const std::vector<uint8_t>& bytes)
    {
        if (bytes.empty()) {
            error = "qvc failed";
            return false;
        }
        qvx_cfg_set_allocator({malloc, free});
        len = bytes.size();
        mem.assign((bytes.size() + 7) / 8, 0);
        std::memcpy(mem.data(), bytes.data(), bytes.size());
        if (int rc = qvx_read_filters(bytes.size(), mem.data())) {
            error = "read " + std::to_string(rc);
            return false;
        }
        qvx_cfg_fault fault{};
        if (int rc = qvx_validate_filters(mem.data(), bytes.size(), &fault)) {
            error = "check " + std::to_string(rc) + " " + (fault.what ? fault.what : "");
            return false;
        }
        hdr = reinterpret_cast<qvx_config_header*>(mem.data());
        fs = hdr->filter_set.get<qvx_filter_set>();
        static std::atomic<uint32_t> generations{0};
        gen = ++generations;
        fs->magic = gen;
        return true;
    }
    qvx_insn* insns() { return fs->insns.get<qvx_insn>(); }
    uint32_t event_code(uint32_t e = 0)
    {
        return fs->event_rules.get<qvx_pattern_rule>()[fs->event_index.get<qv::be32>()[e].get()].code.get();
    }
};

// One connection of connection type 1 and a context whose stack is the forward one.
struct qvx_conn {
    constate* cs = nullptr;
    qvx_ctx ctx{};

    explicit qvx_conn(qvx_image& img)
    {
        qvx_identity id{};
        id.tags[0] = 1;
        cs = qvx_constate_alloc(&id);
        ctx.fs = img.fs;
        ctx.cfg = img.hdr;
        ctx.cs = cs;
        ctx.stack = &cs->fwd;
    }
    ~qvx_conn()
    {
        qvx_docleanup(&ctx);
        qvx_constate_free(cs);
    }
    // Points the context at the filter's register area and record.
    void at_filter()
    {
        const qvx_filter_set* fs = ctx.fs;
        ctx.area = qvx_filter_area(cs, fs, 0, 0);
        ctx.filter = fs->filters.get<const qvx_filter_rec>() + fs->first_filter.get<const qv::be32>()[1].get();
    }
    // A scan module outside the stack whose data is "ABCD" at stream position 1000 with "xyz" before
    // it in the look-back; it becomes the current module, r1 and the context position are 1000.
    void at_abcd(qvx_scan_mod* scan)
    {
        static const uint8_t data[] = "ABCD";
        *scan = {};
        scan->m.kind = QVX_MK_SCAN;
        scan->m.pending = data;
        scan->m.pending_len = 4;
        scan->m.begin = 1000;
        scan->m.end = 1004;
        std::memcpy(scan->lb, "xyz", 3);
        scan->lb_len = 3;
        ctx.cur = &scan->m;
        ctx.pos = 1000;
        ctx.area[QVX_AW_R0 + 1] = 1000;
    }
    int run(uint32_t index)
    {
        qvx_budget_reset(&ctx);
        return qvx_run_program(&ctx, index);
    }
};

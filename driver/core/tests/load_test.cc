#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_trace.h"
#include "driver/core/tests/console_capture.h"
#include "driver/host/host_device.h"
#include "driver/platform/gf_platform.h"

namespace {

using Lines = std::vector<std::string>;

class Load : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qva-load-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        qvahost::SetDeviceDir(dir_);
        qva_trace_reset();
        ASSERT_EQ(0, qva_trace_cfg("3,net.module,-file"));
    }
    void TearDown() override
    {
        gf_failpoint_clear_all();
        qva_trace_reset();
        rmdir(dir_.c_str());
    }

    std::string dir_;
};

std::string init_line(const char* name) { return std::string("net.module/3  | ==> calling ") + name + " init()"; }
std::string got_line(int rc, const char* name)
{
    return "net.module/3  | <== got " + std::to_string(rc) + " from " + name + " init()";
}
Lines exit_lines(const char* name)
{
    return {std::string("net.module/3  | ==> calling ") + name + " exit()",
            std::string("net.module/3  | <== return from ") + name + " exit()"};
}
Lines dom_exit_lines(const char* name)
{
    return {std::string("net.module/3  | ==> calling ") + name + " exit_dom(1)",
            std::string("net.module/3  | <== return from ") + name + " exit_dom(1)"};
}
void add(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// A row made to fail stops the load with its code after the rows before it are undone, last first.
TEST_F(Load, FailingRowUndoesEarlierRowsInReverse)
{
    constexpr int kCode = GF_ERR_INIT;
    const std::string rc = std::to_string(kCode);
    const std::string banner = "qva: loading filter 9.0.0.5505";
    const std::string failed = "qva: filter load failed, rc=" + rc;
    struct Case {
        const char* row;
        Lines want;
    };
    Lines stats_fails = {banner, init_line("core:stats"), got_line(kCode, "core:stats"),
                         "gf_global_init:N core:stats init failed, rc=" + rc, "_init:N core init failed, rc=" + rc,
                         failed};
    Lines random_fails = {banner,
                          init_line("core:stats"),
                          got_line(0, "core:stats"),
                          init_line("core:dom"),
                          got_line(0, "core:dom"),
                          init_line("core:random"),
                          got_line(kCode, "core:random"),
                          "gf_global_init:N core:random init failed, rc=" + rc};
    add(random_fails, exit_lines("core:dom"));
    add(random_fails, exit_lines("core:stats"));
    add(random_fails, {"_init:N core init failed, rc=" + rc, failed});

    Lines core_up = {banner,
                     init_line("core:stats"),
                     got_line(0, "core:stats"),
                     init_line("core:dom"),
                     got_line(0, "core:dom"),
                     init_line("core:random"),
                     got_line(0, "core:random"),
                     init_line("core:ssl"),
                     got_line(0, "core:ssl"),
                     init_line("core:payloadg"),
                     got_line(0, "core:payloadg"),
                     init_line("core:qvx"),
                     got_line(0, "core:qvx"),
                     init_line("mod:verifier"),
                     got_line(0, "mod:verifier"),
                     "net.module/3  | ==> calling core:config init_dom(1)",
                     "net.module/3  | <== got 0 from core:config init_dom(1)",
                     "net.module/3  | ==> calling core:log init_dom(1)",
                     "net.module/3  | <== got 0 from core:log init_dom(1)"};
    Lines dom_fails = core_up;
    add(dom_fails, {"net.module/3  | ==> calling mod:coordinated init_dom(1)",
                    "net.module/3  | <== got " + rc + " from mod:coordinated init_dom(1)",
                    "gf_dom_init:N mod:coordinated init failed, rc=" + rc});
    add(dom_fails, dom_exit_lines("core:log"));
    add(dom_fails, dom_exit_lines("core:config"));
    add(dom_fails, exit_lines("mod:verifier"));
    add(dom_fails, exit_lines("core:qvx"));
    add(dom_fails, exit_lines("core:payloadg"));
    add(dom_fails, exit_lines("core:ssl"));
    add(dom_fails, exit_lines("core:random"));
    add(dom_fails, exit_lines("core:dom"));
    add(dom_fails, exit_lines("core:stats"));
    add(dom_fails, {"_init:N core init failed, rc=" + rc, failed});

    Lines dev_fails = core_up;
    add(dev_fails, {"net.module/3  | ==> calling mod:coordinated init_dom(1)",
                    "net.module/3  | <== got 0 from mod:coordinated init_dom(1)",
                    "net.module/3  | ==> calling mod:blacklist init_dom(1)",
                    "net.module/3  | <== got 0 from mod:blacklist init_dom(1)",
                    "net.module/3  | ==> calling mod:ipreassembly init_dom(1)",
                    "net.module/3  | <== got 0 from mod:ipreassembly init_dom(1)",
                    "net.module/3  | ==> calling mod:conntrack init_dom(1)",
                    "net.module/3  | <== got 0 from mod:conntrack init_dom(1)",
                    "net.module/3  | ==> calling mod:transition init_dom(1)",
                    "net.module/3  | <== got 0 from mod:transition init_dom(1)",
                    "net.module/3  | ==> calling mod:payload init_dom(1)",
                    "net.module/3  | <== got 0 from mod:payload init_dom(1)", "qva: loading dev",
                    "_init:N dev init failed, rc=" + rc, failed});
    add(dev_fails, dom_exit_lines("mod:payload"));
    add(dev_fails, dom_exit_lines("mod:transition"));
    add(dev_fails, dom_exit_lines("mod:conntrack"));
    add(dev_fails, dom_exit_lines("mod:ipreassembly"));
    add(dev_fails, dom_exit_lines("mod:blacklist"));
    add(dev_fails, dom_exit_lines("mod:coordinated"));
    add(dev_fails, dom_exit_lines("core:log"));
    add(dev_fails, dom_exit_lines("core:config"));
    add(dev_fails, exit_lines("mod:verifier"));
    add(dev_fails, exit_lines("core:qvx"));
    add(dev_fails, exit_lines("core:payloadg"));
    add(dev_fails, exit_lines("core:ssl"));
    add(dev_fails, exit_lines("core:random"));
    add(dev_fails, exit_lines("core:dom"));
    add(dev_fails, exit_lines("core:stats"));
    add(dev_fails, {"unloaded"});

    const Case cases[] = {
        {"core:stats", stats_fails},
        {"core:random", random_fails},
        {"mod:coordinated", dom_fails},
        {"dev", dev_fails},
    };
    for (const Case& c : cases) {
        ConsoleCapture console;
        ASSERT_EQ(0, gf_failpoint_set(c.row, kCode, 0, 1));
        EXPECT_EQ(kCode, _init()) << c.row;
        EXPECT_EQ(c.want, console.Lines()) << c.row;
        EXPECT_EQ(0u, core_dom_sdh_object.init_mask) << c.row;
        gf_failpoint_clear_all();
    }
}

TEST_F(Load, AllocationFailureFailsLoadWithItsCode)
{
    qva_trace_reset(); // trace messages allocate too
    ConsoleCapture console;
    ASSERT_EQ(0, gf_failpoint_set("gf_alloc", GF_ERR_NOMEM, 0, 1));
    EXPECT_EQ(GF_ERR_NOMEM, _init());
    EXPECT_NE(std::string::npos, console.Text().find("qva: filter load failed, rc=-10001\n"));
}

TEST_F(Load, LoadUnloadAndLoadAgain)
{
    for (int round = 0; round < 2; round++) {
        qva_trace_set_level(1);
        ConsoleCapture console;
        core_dom_sdh_object.init_mask = 0xdead; // a load starts from a zeroed domain
        ASSERT_EQ(0, _init());
        EXPECT_EQ(1u, core_dom_sdh_object.id);
        EXPECT_EQ(255u, core_dom_sdh_object.init_mask); // core:config .. mod:payload
        EXPECT_EQ(0, access((dir_ + "/qva").c_str(), F_OK));
        EXPECT_EQ(0, access((dir_ + "/qva_ssl").c_str(), F_OK));
        EXPECT_EQ(0, _fini());
        EXPECT_NE(0, access((dir_ + "/qva").c_str(), F_OK));
        EXPECT_EQ((Lines{"qva: loading filter 9.0.0.5505", "qva: loading dev", "qva: filter loaded OK", "unloaded"}),
                  console.Lines());
    }
}

} // namespace

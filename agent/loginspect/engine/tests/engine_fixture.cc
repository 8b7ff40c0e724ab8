// Shared test helpers.
#include "agent/loginspect/engine/tests/engine_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

std::vector<Alert> LorixEngineTest::alerts;
std::vector<std::string> LorixEngineTest::errors;
std::vector<std::string> LorixEngineTest::traces;

namespace {
std::string s(const char* p) { return p ? p : ""; }
void on_trace(void*, const char* t, size_t) { LorixEngineTest::traces.emplace_back(t); }
void on_error(void*, const char* t, size_t) { LorixEngineTest::errors.emplace_back(t); }
void on_exit(void*, const char* t, size_t) { throw LorixFatal(t); }
void on_log(void*, Eventinfo* lf) {
    Alert a{lf->generated_rule->sigid, lf->generated_rule->level, s(lf->decoder_info->name), s(lf->program_name),
            s(lf->srcip), s(lf->srcuser), s(lf->dstuser), s(lf->url), s(lf->id), s(lf->data), s(lf->location),
            s(lf->hostname), s(lf->log), {}};
    if (char** last = lf->generated_rule->last_events; last && last[0]) {
        for (char** entry = last; *entry; ++entry) a.earlier.emplace_back(*entry);
        last[0] = nullptr;
    }
    LorixEngineTest::alerts.push_back(a);
}
}  // namespace

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void LorixEngineTest::SetUp() {
    char tmpl[] = "/tmp/lorix_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    alerts.clear();
    errors.clear();
    traces.clear();
    cfg_ = LorixHostConfig{};
    cfg_.trace = on_trace;
    cfg_.error = on_error;
    cfg_.exit = on_exit;
    cfg_.log = on_log;
    snprintf(cfg_.datadir, sizeof cfg_.datadir, "%s", dir_.c_str());
    OS_ResetStopThread();  // an earlier test's stop stays asked until a host clears it
}

void LorixEngineTest::TearDown() {
    OS_LogCollectorEnd();
    EXPECT_EQ(gfstdc_alloc_count(), 0u);
    EXPECT_EQ(gfstdc_file_count(), 0u);
    std::filesystem::remove_all(dir_);
    static LorixHostConfig none{};
    lorix_config = &none;  // the record of this fixture goes away with it
}

std::string LorixEngineTest::Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
}

void LorixEngineTest::Start(const std::string& decoders, const std::string& rules, const std::string& conf_extra) {
    Write("LAdecoders.xml", decoders);
    Write("LArules.xml", rules);
    std::string conf = Write("LAconf.xml", "<lorix_config>\n<rules><include>LArules.xml</include></rules>\n" +
                                               conf_extra + "</lorix_config>\n");
    snprintf(cfg_.configfile, sizeof cfg_.configfile, "%s", conf.c_str());
    snprintf(cfg_.decoderfile, sizeof cfg_.decoderfile, "%s/LAdecoders.xml", dir_.c_str());
    OS_LorixInit(&cfg_);
}

void LorixEngineTest::StartRuleset() {
    snprintf(cfg_.configfile, sizeof cfg_.configfile, "%s/LAconf.xml", LORIX_RULESET);
    snprintf(cfg_.decoderfile, sizeof cfg_.decoderfile, "%s/LAdecoders.xml", LORIX_RULESET);
    OS_LorixInit(&cfg_);
}

void LorixEngineTest::Feed(const std::string& line, const std::string& location) {
    SendMSG(0, line.c_str(), location.c_str(), '1');
}

bool LorixEngineTest::HasError(const std::string& part) const {
    for (const std::string& e : errors)
        if (e.find(part) != std::string::npos) return true;
    return false;
}

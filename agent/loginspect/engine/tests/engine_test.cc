// Pre-decoding, decoders, rules, correlation, first-time-seen and ignore stores, configuration
// readers and the engine's start and end.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "agent/loginspect/engine/tests/engine_fixture.h"

namespace {

time_t g_now = 1700000000;
time_t fake_now() { return g_now; }

int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

const char* kLineDecoder = "<decoder name=\"plain\"><prematch>^line</prematch></decoder>\n";

std::string root_rule() {
    return "<group name=\"roots,\"><rule id=\"1\" level=\"0\" noalert=\"1\"><category>syslog</category></rule></group>\n";
}

}  // namespace

TEST_F(LorixEngineTest, PreDecoding) {
    StartRuleset();
    extern char __shost[512];
    std::string me = __shost;
    struct Case {
        const char* log;
        const char* location;
        std::string host;
        const char* program;  // "" for none
        const char* rest;
    } cases[] = {
        {"Dec 12 10:00:01 host1 sshd[123]: Accepted", "/var/log/messages", "host1", "sshd", "Accepted"},
        {"Dec  2 10:00:01 host1 sudo: x : y", "/var/log/auth.log", "host1", "sudo", "x : y"},
        {"plain text without a header", "/var/log/app", me, "", "plain text without a header"},
        {"Dec 12 10:00:01 sshd[1]: no host", "/var/log/x", me, "sshd", "no host"},
        {"Dec 12 10:00:01 kernel: no host either", "/var/log/x", me, "kernel", "no host either"},
        {"Dec 12 10:00:01 web.example.com nginx: fqdn", "/var/log/x", "web.example.com", "nginx", "fqdn"},
        {"Dec 12 10:00:01 fe80::1 prog[9] v6 host", "/var/log/x", "fe80::1", "prog", "v6 host"},
        {"Dec 12 10:00:01 host1 -- MARK --", "/var/log/x", "host1", "", "-- MARK --"},
        {"2026-12-12T10:00:01.123456+00:00 host2 CRON[5]: iso", "/var/log/x", "host2", "CRON", "iso"},
        {"2026-12-12T10:00:01+01:00 host3 su: short zone", "/var/log/x", "host3", "su", "short zone"},
        {"Dec 12 10:00:01 host1 su: [ID 123 auth.info] solaris", "/var/log/x", "host1", "su", "solaris"},
        {"[Sat Dec 12 10:00:01 2026] [error] apache", "/var/log/x", me, "", "[error] apache"},
        {"[Sat Dec 12 10:00:01.123456 2026] [core:error] apache24", "/var/log/x", me, "", "[core:error] apache24"},
        {"2026-12-12 10:00:01 install a:all <none> 1", "/var/log/dpkg.log", me, "", "install a:all <none> 1"},
        {"12/12-10:00:01.123456  [**] snort", "/var/log/x", me, "", "[**] snort"},
        {"Sat Dec 12 10:00:01 2026 X rest", "/var/log/x", me, "", " X rest"},
        {"[Sender sshd] [Host h9] [Message tagged text]", "/var/log/x", "h9", "sshd", "tagged text"},
        {"Dec 12 10:00:01 host1 sshd[123]: x", "(web1) 198.18.0.9->/var/log/secure", "(web1) 198.18.0.9->/var/log/secure",
         "sshd", "x"},
        {"Dec 12 10:0", "/var/log/x", me, "", "Dec 12 10:0"},
    };
    for (const Case& c : cases) {
        std::string msg = std::string("1:") + c.location + ":" + c.log;
        Eventinfo lf;
        Zero_Eventinfo(&lf);
        ASSERT_EQ(OS_CleanMSG(msg.data(), &lf), 0) << c.log;
        EXPECT_STREQ(lf.location, c.location) << c.log;
        EXPECT_EQ(std::string(lf.hostname ? lf.hostname : "(null)"), c.host) << c.log;
        EXPECT_STREQ(lf.program_name ? lf.program_name : "", c.program) << c.log;
        EXPECT_STREQ(lf.log, c.rest) << c.log;
        EXPECT_STREQ(lf.full_log, c.log);
        _gf_free(lf.full_log);
        _gf_free(lf.location);
    }
    Eventinfo lf;
    Zero_Eventinfo(&lf);
    char bad[] = "1:no-colon-after-location";
    EXPECT_EQ(OS_CleanMSG(bad, &lf), -1);
    EXPECT_TRUE(HasError("(1106): String not correctly formated."));
    char badhost[] = "1:/x:Dec 12 10:00:01 ho$t prog: t";
    errors.clear();
    EXPECT_EQ(OS_CleanMSG(badhost, &lf), 0);
    EXPECT_TRUE(HasError("(1275): Invalid hostname in syslog message"));
    EXPECT_EQ(lf.hostname, __shost);
    _gf_free(lf.full_log);
    _gf_free(lf.location);

    // A type "4" message carries its own type and location.
    errors.clear();
    SendMSG(0, "x", "loc", '4');
    EXPECT_TRUE(HasError("(1106): String not correctly formated."));
}

TEST_F(LorixEngineTest, DecodersAndPlugins) {
    StartRuleset();
    struct Case {
        const char* line;
        int rule;
        const char* decoder;
        const char* srcip;
        const char* user;
    } cases[] = {
        {"Dec 12 10:00:01 h sshd[1]: Accepted publickey for alice from 198.18.0.7 port 22 ssh2", 5718, "sshd-success",
         "198.18.0.7", "alice"},
        {"Dec 12 10:00:01 h sshd[1]: Invalid user  from 198.18.0.8 port 22", 5710, "sshd-invalid", "198.18.0.8", ""},
        // A user name with a blank fits neither alternative: the decoder fills nothing.
        {"Dec 12 10:00:01 h sshd[1]: Failed password for invalid user x y from 198.18.0.9 port 1 ssh2", 5716,
         "sshd-failed", "", ""},
        {"Dec 12 10:00:01 h pf: rule 1/0(match) block in on em0: 198.18.0.1.5000 > 198.18.0.2.80: S 1:1(0)", 4100,
         "pf", "198.18.0.1", ""},
    };
    for (const Case& c : cases) {
        alerts.clear();
        Feed(c.line);
        ASSERT_EQ(alerts.size(), 1u) << c.line;
        EXPECT_EQ(alerts[0].rule, c.rule) << c.line;
        EXPECT_EQ(alerts[0].decoder, c.decoder) << c.line;
        EXPECT_EQ(alerts[0].srcip, c.srcip) << c.line;
        EXPECT_EQ(alerts[0].dstuser, c.user) << c.line;
    }
    // A multi-block decoder: the second block continues after the first one's match.
    alerts.clear();
    Feed("Dec 12 10:00:01 h sudo:   bob : TTY=pts/1 ; PWD=/ ; USER=root ; COMMAND=/bin/ls -l");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].srcuser, "bob");
    EXPECT_EQ(alerts[0].dstuser, "root");
    EXPECT_EQ(alerts[0].data, "/bin/ls");
    // The engine's own alert lines bring their rule with them.
    alerts.clear();
    Feed("Alert Level: 10; Rule: 5720 - Multiple; Location: web1->/var/log/auth.log; srcip: 198.18.0.3; user: eve; "
         "Dec 12 10:00:01 h sshd[1]: Failed password for eve");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rule, 5720);
    EXPECT_EQ(alerts[0].srcip, "198.18.0.3");
    EXPECT_EQ(alerts[0].dstuser, "eve");
    EXPECT_NE(alerts[0].location.find("|web1->/var/log/auth.log"), std::string::npos) << alerts[0].location;
    EXPECT_EQ(alerts[0].log, "Dec 12 10:00:01 h sshd[1]: Failed password for eve");
    alerts.clear();
    Feed("Alert Level: 10; Rule: 999999 - x; Location: a; b");
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(HasError("Rule id '999999' not found internally."));
    // Short and odd plug-in input is read within its bounds.
    for (const char* line : {"Dec 12 10:00:01 h pf: ) b", "Dec 12 10:00:01 h pf: ) p: 1.2", "Alert Level:",
                             "Alert Level: 1; Rule: 5720", "Alert Level: 1; Rule: 5720 x; Location: ",
                             "Dec 12 10:00:01 h symantec: a,10=,11=1.2.3.4,60=u,2=123456789012",
                             "Dec 12 10:00:01 h sonicwall: pri=1 c=2 m=3 "})
        Feed(line);
}

TEST_F(LorixEngineTest, RuleTreeOrderLevelsAndOptions) {
    g_now = 1700000000;
    lorix_now = fake_now;
    Start(kLineDecoder, root_rule() + R"(
<group name="t,">
  <rule id="100" level="0" noalert="1"><decoded_as>plain</decoded_as></rule>
  <rule id="101" level="3"><if_sid>100</if_sid><match>line a</match></rule>
  <rule id="102" level="3"><if_sid>100</if_sid><match>line a</match></rule>
  <rule id="103" level="5"><if_sid>100</if_sid><match>line a b</match></rule>
  <rule id="104" level="4"><if_sid>101</if_sid><match>child</match></rule>
  <rule id="105" level="0"><if_sid>100</if_sid><match>line zero</match></rule>
  <rule id="106" level="2"><if_sid>100</if_sid><match>line zero</match></rule>
  <rule id="107" level="9"><if_sid>100</if_sid><match>line quiet</match><options>no_log</options></rule>
  <rule id="108" level="3" accuracy="0"><if_sid>100</if_sid><match>line xacc</match></rule>
  <rule id="109" level="3" ignore="60"><if_sid>100</if_sid><match>line ignore</match></rule>
  <rule id="110" level="2"><if_level>1</if_level><match>line lvl</match></rule>
  <rule id="111" level="1"><if_group>t</if_group><match>line grp</match></rule>
  <rule id="112" level="3" maxsize="20"><if_sid>100</if_sid><match>line long</match></rule>
  <rule id="113" level="3"><if_sid>100</if_sid><match>line rep1</match><match>line rep2</match></rule>
</group>
)");
    struct Case {
        const char* line;
        int rule;  // 0: no alert
        int t;     // seconds after the start
    } cases[] = {
        {"line a", 101, 0},              // equal levels: file order
        {"line a b", 103, 0},            // a sibling of higher level read later is tried first
        {"line a child", 104, 0},        // a child that matches fires instead of its parent
        {"line zero", 0, 0},             // level 0 matched: the walk stops, no alert
        {"line quiet", 0, 0},            // no_log keeps the alert from the host
        {"line xacc", 108, 0},          // accuracy 0: stored as 3, tried after the 300s
        {"line ignore", 109, 0},         // ignore 60: fires, silent for 60 s, fires again
        {"line ignore", 0, 30},
        {"line ignore", 109, 70},
        {"line ignore", 0, 71},          // the new silent period starts at the second alert
        {"line ignore", 0, 129},
        {"line ignore", 109, 130},
        {"line long", 0, 0},             // 9 bytes < maxsize 20
        {"line long and long enough", 112, 0},
        {"line rep2", 113, 0},           // repeated pattern elements are alternatives
    };
    for (const Case& c : cases) {
        alerts.clear();
        g_now = 1700000000 + c.t;
        Feed(c.line);
        if (c.rule == 0) {
            EXPECT_TRUE(alerts.empty()) << c.line << " at " << c.t << ": rule " << (alerts.empty() ? 0 : alerts[0].rule);
        } else {
            ASSERT_EQ(alerts.size(), 1u) << c.line << " at " << c.t;
            EXPECT_EQ(alerts[0].rule, c.rule) << c.line << " at " << c.t;
        }
    }
    // Final levels: level 0 stays 0, accuracy 0 keeps its level.
    auto* r108 = static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, "108"));
    auto* r105 = static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, "105"));
    auto* r107 = static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, "107"));
    ASSERT_TRUE(r108 && r105 && r107);
    EXPECT_EQ(r108->level, 3);
    EXPECT_EQ(r105->level, 0);
    EXPECT_EQ(r107->level, 9);
    // if_level 1 hangs below rules of level 1 and above, never below level-0 rules.
    std::vector<int> parents;
    std::function<void(RuleNode*)> walk = [&](RuleNode* n) {
        for (; n; n = n->next) {
            for (RuleNode* c = n->child; c; c = c->next)
                if (c->ruleinfo->sigid == 110) parents.push_back(n->ruleinfo->sigid);
            walk(n->child);
        }
    };
    walk(OS_GetFirstRule());
    for (int p : parents) {
        auto* r = static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, std::to_string(p).c_str()));
        EXPECT_GE(r->level, 1) << "parent " << p;
    }
    EXPECT_FALSE(parents.empty());
    lorix_now = nullptr;
}

TEST_F(LorixEngineTest, DecodedAsChildThatTakesItsParentsNameWarns) {
    Start("<decoder name=\"p\"><prematch>^line </prematch></decoder>\n"
          "<decoder name=\"c\"><parent>p</parent><prematch>^line a</prematch></decoder>\n"
          "<decoder name=\"own\"><parent>p</parent><use_own_name>true</use_own_name>"
          "<prematch>^line b</prematch></decoder>\n",
          root_rule() + R"(
<group name="t,">
  <rule id="100" level="3"><decoded_as>c</decoded_as><match>line</match></rule>
  <rule id="101" level="3"><decoded_as>own</decoded_as><match>line</match></rule>
  <rule id="102" level="3"><decoded_as>p</decoded_as><match>line</match></rule>
  <rule id="103" level="3"><decoded_as>rootcheck</decoded_as><match>line</match></rule>
</group>
)");
    // Only the rule naming the child that decodes as its parent is reported; it loads all the same.
    EXPECT_EQ(errors, std::vector<std::string>{"lorix: Rule '100': decoded_as 'c' names a child of decoder 'p' that "
                                               "decodes under its parent's name (no use_own_name); the rule can "
                                               "never match."});
    // The alerts are as without the warning: rule 100 never fires; the line its decoder takes goes to 102.
    struct Case {
        const char* line;
        int rule;
        const char* decoder;
    } cases[] = {{"line a", 102, "c"}, {"line b", 101, "own"}, {"line z", 102, "p"}};
    for (const Case& c : cases) {
        alerts.clear();
        Feed(c.line);
        ASSERT_EQ(alerts.size(), 1u) << c.line;
        EXPECT_EQ(alerts[0].rule, c.rule) << c.line;
        EXPECT_EQ(alerts[0].decoder, c.decoder) << c.line;
    }
}

TEST_F(LorixEngineTest, FrequencyCorrelation) {
    g_now = 1700000000;
    lorix_now = fake_now;
    Start("<decoder name=\"auth\"><prematch>^fail </prematch><regex>^fail (\\S+)</regex><order>srcip</order></decoder>\n",
          root_rule() + R"(
<group name="t,">
  <rule id="200" level="5"><decoded_as>auth</decoded_as><match>fail</match></rule>
  <rule id="201" level="10" frequency="3" timeframe="100">
    <if_matched_sid>200</if_matched_sid><same_source_ip /></rule>
</group>
)");
    auto feed = [&](const char* ip, int t) {
        alerts.clear();
        g_now = 1700000000 + t;
        Feed(std::string("fail ") + ip);
        return alerts.empty() ? 0 : alerts[0].rule;
    };
    EXPECT_EQ(feed("198.18.0.1", 0), 200);
    EXPECT_EQ(feed("198.18.0.2", 1), 200);  // another source does not count
    EXPECT_EQ(feed("198.18.0.1", 2), 200);
    EXPECT_EQ(feed("198.18.0.1", 3), 201);  // the third from the same source
    EXPECT_EQ(feed("198.18.0.1", 4), 200);  // the events it used are not used again
    EXPECT_EQ(feed("198.18.0.1", 5), 200);
    // Older than the timeframe: the search stops there.
    EXPECT_EQ(feed("198.18.0.3", 200), 200);
    EXPECT_EQ(feed("198.18.0.3", 400), 200);
    EXPECT_EQ(feed("198.18.0.3", 401), 200);
    EXPECT_EQ(feed("198.18.0.3", 402), 201);
    // The history keeps no event that the longest timeframe has left behind, however far the
    // count is from the history's bound.
    auto kept = [] {
        int n = 0;
        for (Eventinfo* e = OS_GetLastEvent(); e; e = e->next) n++;
        return n;
    };
    int within = 0;  // fed no longer before the newest (at 1450) than the longest timeframe
    for (int t = 500; t < 1500; t += 50) {
        feed("198.18.0.4", t);
        within += 1450 - t <= _max_timeframe;
    }
    ASSERT_LT(_max_timeframe, 900);
    EXPECT_EQ(kept(), within);
    lorix_now = nullptr;
}

TEST_F(LorixEngineTest, CorrelationBySourceEqualsTheWalkOverEveryEvent) {
    // Searches on the same source go from one event of the source to the next; they must find
    // what the walk over every earlier event finds. Random lines from a few sources (some with
    // none), a clock that mostly moves on and sometimes goes back, a short history, rules of
    // several levels and timeframes on one rule's events and on a group's, one on the same
    // source and id, and the marks each alert leaves on the events it used: the alerts of an
    // engine with indexed lists and of one without are the same.
    const std::string decoders =
        "<decoder name=\"auth\"><prematch>^fail |^deny </prematch>"
        "<regex>^\\w+ (\\d+.\\d+.\\d+.\\d+) (\\S+)</regex><order>srcip, id</order></decoder>\n";
    const std::string rules = root_rule() + R"(
<group name="t,">
  <rule id="200" level="5"><decoded_as>auth</decoded_as><match>^fail</match></rule>
  <rule id="210" level="3"><decoded_as>auth</decoded_as><match>^deny</match><group>bad,</group></rule>
  <rule id="201" level="10" frequency="4" timeframe="40">
    <if_matched_sid>200</if_matched_sid><same_source_ip /></rule>
  <rule id="202" level="4" frequency="2" timeframe="8">
    <if_matched_sid>200</if_matched_sid><same_source_ip /></rule>
  <rule id="203" level="12" frequency="4" timeframe="200">
    <if_matched_group>bad</if_matched_group><same_source_ip /></rule>
  <rule id="204" level="7" frequency="3" timeframe="20">
    <if_matched_sid>200</if_matched_sid><same_source_ip /><same_id /></rule>
</group>
)";
    auto run = [&](bool indexed, uint32_t seed) {
        lorix_index_events = indexed;
        g_now = 1700000000;
        lorix_now = fake_now;
        Start(decoders, rules, "<global><memory_size>64</memory_size></global>\n");
        lorix_index_events = true;
        std::vector<std::string> out;
        uint32_t x = seed;
        auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
        for (int i = 0; i < 4000; i++) {
            uint32_t step = next() % 100;
            g_now += step < 3 ? -static_cast<time_t>(next() % 400) : static_cast<time_t>(step % 4);
            alerts.clear();
            uint32_t src = next() % 7;
            std::string word = next() % 3 ? "fail " : "deny ";
            if (src == 6) Feed(word + "nowhere");
            else Feed(word + "198.18.0." + std::to_string(src) + " s" + std::to_string(next() % 3));
            for (const Alert& a : alerts) out.push_back(std::to_string(i) + ":" + std::to_string(a.rule) + ":" + a.srcip);
        }
        OS_LogCollectorEnd();
        lorix_now = nullptr;
        return out;
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::vector<std::string> walked = run(false, seed), indexed = run(true, seed);
        ASSERT_EQ(indexed, walked) << "seed " << seed;
        for (const char* rule : {":201:", ":202:", ":203:", ":204:"}) {
            bool fired = false;
            for (const std::string& a : walked) fired |= a.find(rule) != std::string::npos;
            EXPECT_TRUE(fired) << rule << " seed " << seed << " alerts " << walked.size();
        }
    }
}

namespace {

// Lines "fail IP" and "deny IP" from sources; rule 300 (fail) is named by the if_matched_sid of
// 310 and is in the group watched by 320, as is 301 (deny).
const char* kAuthDecoder =
    "<decoder name=\"auth\"><prematch>^fail |^deny </prematch>"
    "<regex>^\\w+ (\\d+.\\d+.\\d+.\\d+)</regex><order>srcip</order></decoder>\n";
const char* kSidAndGroupRules = R"(
<group name="t,">
  <rule id="300" level="5"><decoded_as>auth</decoded_as><match>^fail</match><group>authfail,</group></rule>
  <rule id="301" level="4"><decoded_as>auth</decoded_as><match>^deny</match><group>authfail,</group></rule>
  <rule id="310" level="10" frequency="3" timeframe="200">
    <if_matched_sid>300</if_matched_sid><same_source_ip /></rule>
  <rule id="320" level="12" frequency="2" timeframe="60">
    <if_matched_group>authfail</if_matched_group><same_source_ip /></rule>
</group>
)";

struct TimedLine {
    int t;
    const char* line;
    int rule;  // the alert expected, 0 for none
};

}  // namespace

TEST_F(LorixEngineTest, EventsOfARuleNamedByIfMatchedSidReachItsGroups) {
    // 320 fires on a second event of the group authfail from one source within 60 s, whichever of
    // 300 and 301 made them; it is tried before 310 (higher level). Events it fired on are
    // consumed at level 12 and count for it no more.
    struct Case {
        const char* name;
        std::vector<TimedLine> lines;
    };
    const std::vector<Case> cases = {
        {"fail then fail", {{0, "fail 198.18.0.1", 300}, {1, "fail 198.18.0.1", 320}}},
        {"deny then fail", {{0, "deny 198.18.0.1", 301}, {1, "fail 198.18.0.1", 320}}},
        {"fail then deny", {{0, "fail 198.18.0.1", 300}, {1, "deny 198.18.0.1", 320}}},
        {"another source between",
         {{0, "fail 198.18.0.1", 300}, {1, "fail 198.18.0.2", 300}, {2, "deny 198.18.0.1", 320}}},
        {"out of the timeframe",
         {{0, "fail 198.18.0.1", 300}, {61, "deny 198.18.0.1", 301}, {62, "fail 198.18.0.1", 320}}},
        {"consumed events",
         {{0, "fail 198.18.0.1", 300},
          {1, "fail 198.18.0.1", 320},
          {2, "fail 198.18.0.1", 300},
          {3, "fail 198.18.0.1", 320}}},
        // Fails more than 60 s apart keep 320 away; 310 fires on the third within 200 s.
        {"the sid rule still counts",
         {{0, "fail 198.18.0.3", 300}, {61, "fail 198.18.0.3", 300}, {122, "fail 198.18.0.3", 310}}},
    };
    for (const Case& c : cases) {
        g_now = 1700000000;
        lorix_now = fake_now;
        Start(kAuthDecoder, root_rule() + kSidAndGroupRules);
        for (const TimedLine& l : c.lines) {
            alerts.clear();
            g_now = 1700000000 + l.t;
            Feed(l.line);
            EXPECT_EQ(alerts.empty() ? 0 : alerts[0].rule, l.rule) << c.name << ": " << l.line << " at " << l.t;
        }
        OS_LogCollectorEnd();
        lorix_now = nullptr;
    }
}

TEST_F(LorixEngineTest, AFreedEventLeavesTheListsItEntered) {
    // The event of 300 at 0 leaves the history (and every list) when the history drops what the
    // longest timeframe left behind, at 1000; the search of 320 for the deny of the same source at
    // 1001 then finds no earlier event of it.
    const std::vector<TimedLine> lines = {{0, "fail 198.18.0.1", 300},
                                          {1000, "deny 198.18.0.2", 301},
                                          {1001, "deny 198.18.0.1", 301},
                                          {1002, "deny 198.18.0.2", 320}};
    g_now = 1700000000;
    lorix_now = fake_now;
    Start(kAuthDecoder, root_rule() + kSidAndGroupRules);
    ASSERT_LT(_max_timeframe, 1000);
    for (const TimedLine& l : lines) {
        alerts.clear();
        g_now = 1700000000 + l.t;
        Feed(l.line);
        EXPECT_EQ(alerts.empty() ? 0 : alerts[0].rule, l.rule) << l.line << " at " << l.t;
    }
    lorix_now = nullptr;
}

namespace {

// The lists of earlier events that the event's rule feeds.
std::vector<OSList*> lists_fed_by(const RuleInfo* r) {
    std::vector<OSList*> out;
    if (!r) return out;
    if (r->sid_prev_matched) out.push_back(r->sid_prev_matched);
    for (int i = 0; i < r->group_prev_matched_sz; i++) out.push_back(r->group_prev_matched[i]);
    return out;
}

// Every list holds, oldest first, exactly the events of the history whose rule feeds it; its
// index by source leads from each bucket's newest node through exactly that bucket's nodes,
// newest first; its count of falling order values is right. Returns whether all held.
bool ListsMirrorTheHistory(const std::vector<OSList*>& lists, const std::string& where) {
    std::vector<Eventinfo*> history;  // oldest first
    for (Eventinfo* e = OS_GetLastEvent(); e; e = e->next) history.insert(history.begin(), e);
    bool ok = true;
    for (OSList* list : lists) {
        std::vector<Eventinfo*> want, got;
        for (Eventinfo* e : history)
            for (OSList* l : lists_fed_by(e->generated_rule))
                if (l == list) want.push_back(e);
        int inversions = 0;
        for (OSListNode* n = list->first_node; n; n = n->next) {
            got.push_back(static_cast<Eventinfo*>(n->data));
            if (n->next) ok &= n->next->prev == n;
            if (n->prev) inversions += n->order < n->prev->order;
        }
        EXPECT_EQ(got, want) << where;
        if (got != want) return false;
        ok &= got.size() == static_cast<size_t>(list->currently_size) && inversions == list->inversions;
        if (!list->key_last) continue;
        std::map<uint32_t, std::vector<OSListNode*>> buckets;  // newest first
        for (OSListNode* n = list->last_node; n; n = n->prev) buckets[n->key & list->key_mask].push_back(n);
        size_t walked = 0, heads = 0;
        for (const auto& [b, bucket] : buckets) {
            std::vector<OSListNode*> chain;
            for (OSListNode* n = list->key_last[b]; n && chain.size() <= bucket.size(); n = n->prev_key) chain.push_back(n);
            ok &= chain == bucket;
            walked += chain.size();
        }
        for (uint32_t b = 0; b <= list->key_mask; b++) heads += list->key_last[b] != nullptr;
        ok &= heads == buckets.size();
        ok &= walked == got.size();
    }
    EXPECT_TRUE(ok) << where << ": links, size, order or index by source";
    return ok;
}

}  // namespace

TEST_F(LorixEngineTest, EveryListHoldsExactlyTheLiveEventsThatEnteredIt) {
    // Rules that feed a rule's own list, one group list or two; a short history that drops
    // events by count and by age; a clock that mostly moves on and sometimes jumps or goes back.
    // After every line each list holds exactly the events of the history that entered it.
    const std::string rules = root_rule() + R"(
<group name="t,">
  <rule id="300" level="5"><decoded_as>auth</decoded_as><match>^fail</match><group>authfail,</group></rule>
  <rule id="301" level="4"><decoded_as>auth</decoded_as><match>^deny</match><group>authfail,deny,</group></rule>
  <rule id="302" level="3"><decoded_as>auth</decoded_as><match>^drop</match><group>deny,</group></rule>
  <rule id="310" level="10" frequency="3" timeframe="30">
    <if_matched_sid>300</if_matched_sid><same_source_ip /></rule>
  <rule id="311" level="13" frequency="5" timeframe="10"><if_matched_sid>301</if_matched_sid></rule>
  <rule id="320" level="12" frequency="3" timeframe="20">
    <if_matched_group>authfail</if_matched_group><same_source_ip /></rule>
  <rule id="321" level="11" frequency="2" timeframe="5"><if_matched_group>deny</if_matched_group></rule>
</group>
)";
    const std::string decoder =
        "<decoder name=\"auth\"><prematch>^fail |^deny |^drop </prematch>"
        "<regex>^\\w+ (\\d+.\\d+.\\d+.\\d+)</regex><order>srcip</order></decoder>\n";
    for (uint32_t seed : {1u, 2u, 3u}) {
        g_now = 1700000000;
        lorix_now = fake_now;
        Start(decoder, rules, "<global><memory_size>24</memory_size></global>\n");
        std::vector<OSList*> lists;
        std::map<int, int> fired;
        for (const char* id : {"300", "301", "302"}) {
            auto* r = static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, id));
            ASSERT_NE(r, nullptr);
            for (OSList* l : lists_fed_by(r))
                if (std::find(lists.begin(), lists.end(), l) == lists.end()) lists.push_back(l);
        }
        ASSERT_EQ(lists.size(), 4u);  // 310's, 311's, 320's and 321's
        uint32_t x = seed;
        auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
        for (int i = 0; i < 2000; i++) {
            uint32_t step = next() % 100;
            if (step < 2) g_now += 400;
            else if (step < 4) g_now -= next() % 30;
            else g_now += step % 3;
            const char* words[] = {"fail ", "deny ", "drop "};
            alerts.clear();
            Feed(std::string(words[next() % 3]) + "198.18.0." + std::to_string(next() % 4));
            for (const Alert& a : alerts) fired[a.rule]++;
            if (!ListsMirrorTheHistory(lists, "seed " + std::to_string(seed) + " line " + std::to_string(i))) break;
        }
        for (int id : {300, 301, 302, 310, 311, 320, 321}) EXPECT_GT(fired[id], 0) << id << " seed " << seed;
        OS_LogCollectorEnd();
        lorix_now = nullptr;
    }
}

TEST_F(LorixEngineTest, AnAlertNamesOnlyEarlierEventsThatMadeItsRuleFire) {
    // 420 has no search of its own: under 410 it takes 410's list of earlier events, and it is
    // also a child of 401. 410's search for the second fail counts the first and falls short;
    // the history then drops both fails (at 1000) before 420 fires under 401. Its alert names no
    // earlier event; 410's own alert names the earlier fail it counted last.
    g_now = 1700000000;
    lorix_now = fake_now;
    Start(kAuthDecoder, root_rule() + R"(
<group name="t,">
  <rule id="400" level="3"><decoded_as>auth</decoded_as><match>^fail</match></rule>
  <rule id="401" level="3"><decoded_as>auth</decoded_as><match>^deny</match></rule>
  <rule id="410" level="8" frequency="3" timeframe="100"><if_matched_sid>400</if_matched_sid></rule>
  <rule id="420" level="9"><if_sid>410, 401</if_sid><match>x</match></rule>
</group>
)");
    ASSERT_LT(_max_timeframe, 999);
    struct Step {
        int t;
        const char* line;
        int rule;
        std::vector<std::string> earlier;
    };
    const std::vector<Step> steps = {
        {0, "fail 198.18.0.1", 400, {}},
        {1, "fail 198.18.0.1", 400, {}},
        {1000, "deny 198.18.0.2", 401, {}},
        {1001, "deny 198.18.0.9 x", 420, {}},
        {1002, "fail 198.18.0.5", 400, {}},
        {1003, "fail 198.18.0.6", 400, {}},
        {1004, "fail 198.18.0.7", 410, {"fail 198.18.0.6"}},
        {1005, "deny 198.18.0.9 x", 420, {}},
    };
    for (const Step& s : steps) {
        alerts.clear();
        g_now = 1700000000 + s.t;
        Feed(s.line);
        ASSERT_EQ(alerts.size(), 1u) << s.line;
        EXPECT_EQ(alerts[0].rule, s.rule) << s.line;
        EXPECT_EQ(alerts[0].earlier, s.earlier) << s.line;
    }
    lorix_now = nullptr;
}

TEST_F(LorixEngineTest, ManyWordChildrenTakeTheFirstThatMatches) {
    // A parent with many children of one level, words and expressions of a small alphabet (some
    // caseless, anchored or with alternatives, some with none): each line alerts as the first
    // child, in the order of the file, whose pattern OSMatch / OSRegex say matches its text,
    // however the walk turns children away unread.
    uint32_t x = 7;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
    auto word = [&](size_t n) {
        std::string w;
        for (size_t i = 0; i < n; i++) w += "abcdeXY-_ 19"[next() % 12];
        return w;
    };
    struct Child {
        bool regex;
        std::string pattern;
    };
    std::vector<Child> children;
    std::string rules = root_rule() + "<group name=\"t,\"><rule id=\"200\" level=\"1\" noalert=\"1\">"
                                      "<decoded_as>plain</decoded_as></rule>\n";
    for (int i = 0; i < 150; i++) {
        Child c{next() % 4 == 0, ""};
        if (c.regex) c.pattern = (next() % 2 ? "^line " : "") + word(2) + "\\d";
        else c.pattern = (next() % 3 == 0 ? "^line " : "") + word(2 + next() % 3) + (next() % 3 ? "" : "|" + word(3));
        children.push_back(c);
        rules += "<rule id=\"" + std::to_string(300 + i) + "\" level=\"3\"><if_sid>200</if_sid>" +
                 (c.regex ? "<regex>" + c.pattern + "</regex>" : "<match>" + c.pattern + "</match>") + "</rule>\n";
    }
    rules += "</group>\n";
    Start(kLineDecoder, rules);
    std::vector<OSMatch> m(children.size());
    std::vector<OSRegex> re(children.size());
    for (size_t i = 0; i < children.size(); i++) {
        if (children[i].regex) ASSERT_TRUE(OSRegex_Compile(children[i].pattern.c_str(), &re[i], 0));
        else ASSERT_TRUE(OSMatch_Compile(children[i].pattern.c_str(), &m[i], 0));
    }
    int alerted = 0;
    for (int n = 0; n < 3000; n++) {
        std::string text = "line " + word(4 + next() % 30);
        int want = 0;
        for (size_t i = 0; i < children.size() && !want; i++) {
            bool hit = children[i].regex ? OSRegex_Execute(text.c_str(), &re[i]) != nullptr
                                         : OSMatch_Execute(text.c_str(), text.size(), &m[i]) != 0;
            if (hit) want = 300 + static_cast<int>(i);
        }
        alerts.clear();
        Feed(text);
        int got = alerts.empty() ? 0 : alerts[0].rule;
        ASSERT_EQ(got, want) << text;
        alerted += got != 0;
    }
    EXPECT_GT(alerted, 100);
    for (size_t i = 0; i < children.size(); i++) {
        if (children[i].regex) OSRegex_FreePattern(&re[i]);
        else OSMatch_FreePattern(&m[i]);
    }
}

TEST_F(LorixEngineTest, FirstTimeSeenAndIgnoreListsPersist) {
    const char* dec =
        "<decoder name=\"login\"><prematch>^login </prematch><regex>^login (\\S+) (\\S+)</regex>"
        "<order>user, srcip</order><fts>name, user</fts></decoder>\n";
    std::string rules = root_rule() + R"(
<group name="t,">
  <rule id="300" level="3"><decoded_as>login</decoded_as><match>login</match></rule>
  <rule id="301" level="6"><if_sid>300</if_sid><if_fts /></rule>
  <rule id="302" level="4"><if_sid>300</if_sid><match>mark</match><ignore>srcip</ignore></rule>
  <rule id="303" level="7"><if_sid>300</if_sid><match>check</match><check_if_ignored>srcip</check_if_ignored></rule>
</group>
)";
    Start(dec, rules);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/fts-queue"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/ig-queue"));
    auto rule_of = [&](const char* line) {
        alerts.clear();
        Feed(line);
        return alerts.empty() ? 0 : alerts[0].rule;
    };
    EXPECT_EQ(rule_of("login alice 198.18.0.1"), 301);
    EXPECT_EQ(rule_of("login alice 198.18.0.2"), 300);
    EXPECT_EQ(rule_of("login bob 198.18.0.1"), 301);
    EXPECT_EQ(rule_of("login carol 198.18.0.5 mark"), 301);
    EXPECT_EQ(rule_of("login carol 198.18.0.5 mark"), 302);  // adds 198.18.0.5 to the ignore list
    EXPECT_EQ(rule_of("login carol 198.18.0.5 check"), 0);   // found there: no alert
    EXPECT_EQ(rule_of("login carol 198.18.0.6 check"), 303);
    OS_LogCollectorEnd();
    EXPECT_NE(ReadFile(dir_ + "/fts-queue").find("login  alice "), std::string::npos);

    // After a restart, keys from the queue file are not new, and the ignore list still holds.
    alerts.clear();
    Start(dec, rules);
    EXPECT_EQ(rule_of("login alice 198.18.0.9"), 300);
    EXPECT_EQ(rule_of("login dave 198.18.0.9"), 301);
    EXPECT_EQ(rule_of("login carol 198.18.0.5 check"), 0);
}

TEST_F(LorixEngineTest, ConfigurationReaders) {
    Write("a1.log", "");
    Write("a2.log", "");
    Write("a3.log", "");
    Start(kLineDecoder, root_rule() + "<group name=\"t,\"><rule id=\"10\" level=\"1\"><match>x</match></rule></group>",
          "<global><memory_size>10</memory_size><white_list>10.0.0.0/8</white_list>"
          "<white_list>^gw|firewall</white_list><logall>no</logall></global>\n"
          "<localfile><Log_Format>syslog</Log_Format><location>" + dir_ + "/a*.log</location></localfile>\n"
          "<localfile><log_format>apache</log_format><location>" + dir_ + "/nothing-*.log</location></localfile>\n"
          "<localfile><log_format>syslog</log_format><location>" + dir_ + "/app-%Y%m%d.log</location></localfile>\n"
          "<command><x>y</x></command>\n");
    EXPECT_EQ(Config.memorysize, 64);
    ASSERT_NE(Config.white_list, nullptr);
    EXPECT_STREQ(Config.white_list[0]->ip, "10.0.0.0/8");
    EXPECT_EQ(Config.white_list[1], nullptr);
    ASSERT_NE(Config.hostname_white_list, nullptr);
    EXPECT_EQ(Config.hostname_white_list[0]->n_alts, 2);
    // Three matches of the wildcard; the one matching nothing is a warning, not an end; the date
    // pattern is kept for the collector.
    ASSERT_EQ(log_config.count, 4);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(std::string(log_config.config[i].file), dir_ + "/a" + std::to_string(i + 1) + ".log");
        EXPECT_STREQ(log_config.config[i].logformat, "syslog");
    }
    EXPECT_STREQ(log_config.config[3].ffile, (dir_ + "/app-%Y%m%d.log").c_str());
    EXPECT_TRUE(HasError("(1122): No file found by pattern"));
    OS_LogCollectorEnd();

    struct Bad {
        std::string conf;
        const char* error;
    } bad[] = {
        {"<global><memory_size>1x</memory_size></global>", "(1235): Invalid value for element 'memory_size': 1x."},
        {"<global><logall>true</logall></global>", "(1235): Invalid value for element 'logall': true."},
        {"<global><white_list>10.0.0.0/99</white_list></global>", "(1237): Invalid ip address: '10.0.0.0/99'."},
        {"<rules></rules>", "(1230): Invalid element in the configuration: 'rules'."},
        {"<bogus><x>1</x></bogus>", "(1230): Invalid element in the configuration: 'bogus'."},
        {"<localfile><Location>/x</Location><log_format>syslog</log_format></localfile>",
         "(1230): Invalid element in the configuration: 'Location'."},
        {"<localfile><location>/x-%Q</location><log_format>syslog</log_format></localfile>",
         "(1906): Error parsing file: '/x-%Q'."},
        {"<localfile><location>/x</location><log_format>text</log_format></localfile>",
         "(1235): Invalid value for element 'log_format': text."},
        {"<localfile><location>/x</location></localfile>", "(1901): Missing 'log_format' element."},
        {"<localfile><log_format>syslog</log_format></localfile>", "(1902): Missing 'location' element."},
        {"<global><logall></logall></global>", "(1234): Invalid NULL content for element: logall."},
    };
    for (const Bad& b : bad) {
        errors.clear();
        EXPECT_THROW(Start(kLineDecoder, root_rule(), b.conf), LorixFatal) << b.conf;
        EXPECT_TRUE(HasError(b.error)) << b.conf << " gave " << (errors.empty() ? "" : errors[0]);
        EXPECT_EQ(gfstdc_alloc_count(), 0u);
    }
}

TEST_F(LorixEngineTest, ReaderErrorsAreFatalAndReleaseEverything) {
    struct Bad {
        std::string decoders, rules;
        const char* text;  // in the errors or the fatal text
    } bad[] = {
        {"<decoder name=\"d\"><prematch>x</prematch><order>srcip</order><regex>(x)</regex></decoder>"
         "<decoder name=\"e\"><prematch>x</prematch><regex>(x)</regex><order>bogus</order></decoder>",
         root_rule(), "decode-xml: Wrong field 'bogus' in the order of decoder 'e'"},
        {"<decoder name=\"d\"><program_name>x</program_name></decoder>", root_rule(), "(2107): Decoder configuration error: 'd'."},
        {"<decoder name=\"d\"><prematch>(x</prematch></decoder>", root_rule(), "(1450): Syntax error on regex: '(x': 7."},
        {"<decoder name=\"d\"><prematch>x</prematch><regex>x</regex><order>srcip</order></decoder>", root_rule(),
         "(1451): Missing sub_strings on regex: 'x'."},
        {"<decoder name=\"d\"><parent>nope</parent><prematch>x</prematch></decoder>", root_rule(),
         "(2101): Parent decoder name invalid: 'nope'."},
        {"<decoder name=\"d\"><prematch>x</prematch></decoder><decoder name=\"d\"><prematch>y</prematch></decoder>",
         root_rule(), "(2102): Duplicated decoder with prematch: 'd'."},
        {"<decoder name=\"d\"><type>bogus</type><prematch>x</prematch></decoder>", root_rule(),
         "Invalid decoder type 'bogus'."},
        {"<decoder name=\"d\"><plugin_decoder>Nope</plugin_decoder></decoder>", root_rule(),
         "(2110): Invalid decoder argument for plugin_decoder: 'Nope'."},
        {"<decoder name=\"d\"><prematch offset=\"after_regex\">x</prematch></decoder>", root_rule(),
         "(2120): Invalid offset value: 'after_regex'"},
        {"<decoder name=\"d\"><prematch>x</prematch>", root_rule(), "(1226): Error reading XML file"},
        {kLineDecoder, "<group name=\"g\"><rule id=\"10\" level=\"x\"><match>a</match></rule></group>",
         "rules_op: Invalid level: x. Must be integer"},
        {kLineDecoder, "<group name=\"g\"><rule id=\"10\"><match>a</match></rule></group>",
         "No rule id or level specified for rule '10'."},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"></rule></group>",
         "Rule '10' without any option."},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"><bogus>a</bogus></rule></group>",
         "Invalid option 'bogus' for rule '10'."},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"><if_sid>77</if_sid></rule></group>",
         "rules_list: Signature ID '77' not found. Invalid 'if_sid'."},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\" frequency=\"3\"><match>a</match></rule></group>",
         "Missing if_matched on rule '10'."},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"><time>25pm</time></rule></group>",
         "(1274): Invalid configuration. Element 'time': 25pm."},
        {kLineDecoder, "<groupx name=\"g\"><rule id=\"1\" level=\"1\"><match>a</match></rule></groupx>",
         "Only \"group\" is allowed"},
        {kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"><decoded_as>nope</decoded_as></rule></group>",
         "Invalid decoder name: 'nope'."},
    };
    int fds = open_fds();
    for (const Bad& b : bad) {
        errors.clear();
        std::string fatal;
        try {
            Start(b.decoders, b.rules);
        } catch (const LorixFatal& e) {
            fatal = e.what();
        }
        bool seen = fatal.find(b.text) != std::string::npos || HasError(b.text);
        EXPECT_TRUE(seen) << b.text << " | fatal: " << fatal << " | first error: " << (errors.empty() ? "" : errors[0]);
        EXPECT_FALSE(fatal.empty()) << b.text;
        EXPECT_EQ(gfstdc_alloc_count(), 0u) << b.text;
        EXPECT_EQ(gfstdc_file_count(), 0u) << b.text;
    }
    EXPECT_EQ(open_fds(), fds);
    errors.clear();
    EXPECT_THROW(getDefine_Int("analysisd", "nope", 0, 1), LorixFatal);
    EXPECT_EQ(getDefine_Int("anything", "log_fw", 0, 1), 0);
}

TEST_F(LorixEngineTest, FiftyStartsAndEndsLeaveNothing) {
    int fds = open_fds();
    for (int i = 0; i < 50; i++) {
        if (i % 5 == 4) {
            // Some runs end by a fatal error half-way through reading the rules.
            EXPECT_THROW(Start(kLineDecoder, root_rule() + "<group name=\"g\"><rule id=\"10\" level=\"1\"><if_sid>9</if_sid></rule></group>"),
                         LorixFatal);
        } else {
            StartRuleset();
            Feed("Dec 12 10:00:01 h sshd[1]: Failed password for root from 198.18.0.1 port 1 ssh2");
            Feed("Dec 12 10:00:01 h sshd[1]: Accepted password for u" + std::to_string(i) + " from 198.18.0.1 port 1 ssh2");
            OS_LogCollectorEnd();
        }
        ASSERT_EQ(gfstdc_alloc_count(), 0u) << i;
        ASSERT_EQ(gfstdc_file_count(), 0u) << i;
        ASSERT_EQ(open_fds(), fds) << i;
    }
}

namespace {

// Every rule of the tree once, in the order of a walk from the first top-level rule.
std::vector<RuleInfo*> TreeRules() {
    std::vector<RuleInfo*> out;
    std::function<void(RuleNode*)> walk = [&](RuleNode* n) {
        for (; n; n = n->next) {
            if (std::find(out.begin(), out.end(), n->ruleinfo) == out.end()) out.push_back(n->ruleinfo);
            walk(n->child);
        }
    };
    walk(OS_GetFirstRule());
    return out;
}

// The correlation state of the rules in the tree, judged from their conditions alone: each search
// reads the list its condition names (an if_matched_sid the named rule's own list, the first of
// that id in the tree; an if_matched_group a list of its own, fed by exactly the rules whose group
// text it matches); every list a rule feeds is one that some rule reads; each rule that searches
// writes the earlier events into a list of its own; the history keeps what the longest timeframe
// of these rules needs; siblings stand in descending level order. Returns the faults found.
std::vector<std::string> RuleLinkFaults() {
    std::vector<std::string> faults;
    const std::vector<RuleInfo*> rules = TreeRules();
    auto id = [](const RuleInfo* r) { return std::to_string(r->sigid); };
    std::vector<OSList*> read;
    int max_timeframe = 0;
    for (RuleInfo* r : rules) {
        max_timeframe = std::max(max_timeframe, r->timeframe);
        if (r->if_matched_sid) {
            RuleInfo* target = nullptr;
            for (RuleInfo* t : rules)
                if (!target && t->sigid == r->if_matched_sid) target = t;
            if (r->event_search != Search_LastSids) faults.push_back(id(r) + " does not search by sid");
            if (!target || !r->sid_search || r->sid_search != target->sid_prev_matched)
                faults.push_back(id(r) + " does not read the list of " + std::to_string(r->if_matched_sid));
            read.push_back(r->sid_search);
        } else if (r->if_matched_group) {
            if (r->event_search != Search_LastGroups || !r->group_search)
                faults.push_back(id(r) + " does not search its group list");
            read.push_back(r->group_search);
            for (RuleInfo* m : rules) {
                bool member = m->group && OSMatch_Execute(m->group, strlen(m->group), r->if_matched_group);
                int fed = 0;
                for (int i = 0; i < m->group_prev_matched_sz; i++) fed += m->group_prev_matched[i] == r->group_search;
                if (fed != (member ? 1 : 0))
                    faults.push_back(id(m) + " feeds the group list of " + id(r) + " " + std::to_string(fed) + " times");
            }
        } else if (r->context) {
            if (r->event_search != Search_LastEvents) faults.push_back(id(r) + " does not search the history");
        } else if (r->event_search) {
            faults.push_back(id(r) + " searches without a condition");
        }
        if (r->context && !r->last_events) faults.push_back(id(r) + " has no list of earlier events");
    }
    for (RuleInfo* r : rules) {
        std::vector<OSList*> fed;
        if (r->sid_prev_matched) fed.push_back(r->sid_prev_matched);
        for (int i = 0; i < r->group_prev_matched_sz; i++) fed.push_back(r->group_prev_matched[i]);
        for (OSList* l : fed)
            if (!l || std::find(read.begin(), read.end(), l) == read.end())
                faults.push_back(id(r) + " feeds a list that no rule reads");
        // A searching rule's earlier events are its own: no other searching rule writes there.
        for (RuleInfo* o : rules)
            if (o != r && r->context && o->context && r->last_events == o->last_events)
                faults.push_back(id(r) + " and " + id(o) + " write one list of earlier events");
    }
    if (_max_timeframe != max_timeframe)
        faults.push_back("the history keeps " + std::to_string(_max_timeframe) + " s for rules that look back " +
                         std::to_string(max_timeframe) + " s");
    std::function<void(RuleNode*)> order = [&](RuleNode* n) {
        for (; n; n = n->next) {
            // Level 0 stands as the highest while the files are read.
            auto rank = [](const RuleInfo* r) { return r->level == 0 ? INT32_MAX : r->level; };
            if (n->next && rank(n->next->ruleinfo) > rank(n->ruleinfo))
                faults.push_back(id(n->next->ruleinfo) + " stands after its sibling " + id(n->ruleinfo) +
                                 " of a lower level");
            order(n->child);
        }
    };
    order(OS_GetFirstRule());
    return faults;
}

const char* kAuthMembers = R"(
<group name="t,">
  <rule id="300" level="5"><decoded_as>auth</decoded_as><match>^fail</match><group>authfail,</group></rule>
  <rule id="301" level="4"><decoded_as>auth</decoded_as><match>^deny</match><group>authfail,</group></rule>
</group>
)";

// The random rule sets of the overwrite tests: lines "fail IP", "deny IP" and "drop IP", and the
// rules 300 (fail; group authfail), 301 (deny; authfail, deny) and 302 (drop; deny).
const char* kAuthDropDecoder =
    "<decoder name=\"auth\"><prematch>^fail |^deny |^drop </prematch>"
    "<regex>^\\w+ (\\d+.\\d+.\\d+.\\d+)</regex><order>srcip</order></decoder>\n";
const char* kAuthDropMembers = R"(
<group name="t,">
  <rule id="300" level="5"><decoded_as>auth</decoded_as><match>^fail</match><group>authfail,</group></rule>
  <rule id="301" level="4"><decoded_as>auth</decoded_as><match>^deny</match><group>authfail,deny,</group></rule>
  <rule id="302" level="3"><decoded_as>auth</decoded_as><match>^drop</match><group>deny,</group></rule>
</group>
)";

// One rule in a group of its own: <group name="GROUP"><rule id="ID"ATTRS>PLACE BODY</rule></group>.
std::string RuleLine(const std::string& group, int id, const std::string& attrs, const std::string& place,
                     const std::string& body) {
    return "<group name=\"" + group + "\"><rule id=\"" + std::to_string(id) + "\"" + attrs + ">" + place + body +
           "</rule></group>\n";
}

// Random lines of the members' three kinds from four sources, some ending in " w" or " x", a few
// seconds apart with a longer gap now and then, drawn from seed; each alert as "N:RULE:SRCIP"
// followed by "|EARLIER" for each earlier event it names. seen is shown every alert.
std::vector<std::string> RandomLineAlerts(uint32_t seed, int lines, const std::function<void(const std::string&)>& feed,
                                          const std::function<void(const Alert&)>& seen) {
    std::vector<std::string> out;
    uint32_t y = seed * 7919u;
    auto draw = [&y] { return y = y * 1103515245u + 12345u, y >> 8; };
    for (int n = 0; n < lines; n++) {
        g_now += draw() % 50 == 0 ? 200 : draw() % 4;
        LorixEngineTest::alerts.clear();
        feed(std::string(draw() % 3 == 0 ? "fail " : draw() % 2 ? "deny " : "drop ") + "198.18.0." +
             std::to_string(draw() % 4) + (draw() % 2 ? "" : draw() % 2 ? " w" : " x"));
        for (const Alert& a : LorixEngineTest::alerts) {
            seen(a);
            std::string s = std::to_string(n) + ":" + std::to_string(a.rule) + ":" + a.srcip;
            for (const std::string& e : a.earlier) s += "|" + e;
            out.push_back(s);
        }
    }
    return out;
}

struct EarlierLine {
    int t;
    const char* line;
    int rule;  // 0: no alert
    std::vector<std::string> earlier;
};

}  // namespace

TEST_F(LorixEngineTest, AnOverwrittenRuleActsAndLinksAsItsNewText) {
    // Rules 300 (fail) and 301 (deny) are in the group authfail. Each case reads rules, then
    // overwrites one of them in a later group; the alerts are worked out from the rules as the
    // overwrite leaves them, at the place in the tree the first text gave.
    struct Case {
        const char* name;
        std::string rules;
        std::vector<EarlierLine> lines;
    };
    const std::vector<Case> cases = {
        {"a plain rule becomes a search of a group",
         R"(<group name="t,"><rule id="340" level="8"><if_sid>300, 301</if_sid><match>never</match></rule></group>
<group name="local,"><rule id="340" level="8" frequency="3" timeframe="60" overwrite="yes">
  <if_matched_group>authfail</if_matched_group><same_source_ip /></rule></group>)",
         {{0, "fail 198.18.0.1", 300, {}},
          {1, "deny 198.18.0.2", 301, {}},
          {2, "deny 198.18.0.1", 301, {}},
          {3, "fail 198.18.0.1", 340, {"deny 198.18.0.1"}},
          {4, "fail 198.18.0.1", 300, {}}}},
        {"a plain rule becomes a search of a rule, and its child takes its earlier events",
         R"(<group name="t,"><rule id="341" level="8"><if_sid>300</if_sid><match>never</match></rule>
  <rule id="342" level="9"><if_sid>341</if_sid><match>x$</match></rule></group>
<group name="local,"><rule id="341" level="8" frequency="3" timeframe="60" overwrite="yes">
  <if_matched_sid>300</if_matched_sid><same_source_ip /></rule></group>)",
         {{0, "fail 198.18.0.1", 300, {}},
          {1, "fail 198.18.0.2", 300, {}},
          {2, "fail 198.18.0.1", 300, {}},
          {3, "fail 198.18.0.1", 341, {"fail 198.18.0.1"}},
          {10, "fail 198.18.0.3", 300, {}},
          {11, "fail 198.18.0.3 a", 300, {}},
          {12, "fail 198.18.0.3 x", 342, {"fail 198.18.0.3 a"}}}},
        {"a search of a group becomes a plain rule",
         R"(<group name="t,"><rule id="343" level="8" frequency="2" timeframe="60">
  <if_matched_group>authfail</if_matched_group><same_source_ip /></rule></group>
<group name="local,"><rule id="343" level="8" overwrite="yes"><match>x$</match></rule></group>)",
         {{0, "fail 198.18.0.1 x", 343, {}}, {1, "deny 198.18.0.1", 301, {}}, {2, "deny 198.18.0.1", 301, {}}}},
        {"a search of one rule becomes a search of another",
         R"(<group name="t,"><rule id="344" level="8" frequency="2" timeframe="60"><if_matched_sid>300</if_matched_sid></rule></group>
<group name="local,"><rule id="344" level="8" frequency="2" timeframe="60" overwrite="yes">
  <if_matched_sid>301</if_matched_sid></rule></group>)",
         {{0, "deny 198.18.0.1", 301, {}}, {1, "fail 198.18.0.2", 344, {}}, {2, "fail 198.18.0.2", 300, {}}}},
        {"a group given by an overwrite feeds a search read before it",
         R"(<group name="t,"><rule id="345" level="3"><if_sid>301</if_sid><match>z$</match></rule>
  <rule id="346" level="10" frequency="2" timeframe="60"><if_sid>300</if_sid><if_matched_group>burst</if_matched_group></rule></group>
<group name="local,"><rule id="345" level="3" overwrite="yes"><match>z$</match><group>burst,</group></rule></group>)",
         {{0, "fail 198.18.0.1", 300, {}}, {1, "deny 198.18.0.1 z", 345, {}}, {2, "fail 198.18.0.2", 346, {}}}},
        {"a group taken away by an overwrite feeds it no more",
         R"(<group name="t,"><rule id="345" level="3"><if_sid>301</if_sid><match>z$</match><group>burst,</group></rule>
  <rule id="346" level="10" frequency="2" timeframe="60"><if_sid>300</if_sid><if_matched_group>burst</if_matched_group></rule></group>
<group name="local,"><rule id="345" level="3" overwrite="yes"><match>z$</match></rule></group>)",
         {{0, "deny 198.18.0.1 z", 345, {}}, {1, "fail 198.18.0.2", 300, {}}}},
        {"a rule in the group read after the search feeds it",
         R"(<group name="t,"><rule id="346" level="10" frequency="2" timeframe="60"><if_sid>300</if_sid><if_matched_group>burst</if_matched_group></rule>
  <rule id="345" level="3"><if_sid>301</if_sid><match>z$</match><group>burst,</group></rule></group>)",
         {{0, "deny 198.18.0.1 z", 345, {}}, {1, "fail 198.18.0.2", 346, {}}}},
        {"a search of a rule read after it",
         R"(<group name="t,"><rule id="347" level="8" frequency="2" timeframe="60"><if_sid>300</if_sid><if_matched_sid>348</if_matched_sid></rule>
  <rule id="348" level="3"><if_sid>301</if_sid><match>z$</match></rule></group>)",
         {{0, "deny 198.18.0.1 z", 348, {}}, {1, "fail 198.18.0.2", 347, {}}}},
        {"a level raised by an overwrite is tried before the siblings it passed",
         R"(<group name="t,"><rule id="348" level="3"><if_sid>300</if_sid><match>w$</match></rule>
  <rule id="349" level="6"><if_sid>300</if_sid><match>w$</match></rule></group>
<group name="local,"><rule id="348" level="7" overwrite="yes"><match>w$</match></rule></group>)",
         {{0, "fail 198.18.0.1 w", 348, {}}}},
        {"a long timeframe overwritten keeps no history for itself",
         R"(<group name="t,"><rule id="350" level="9" frequency="2" timeframe="3000"><if_matched_sid>301</if_matched_sid></rule></group>
<group name="local,"><rule id="350" level="9" frequency="2" timeframe="30" overwrite="yes">
  <if_matched_sid>301</if_matched_sid></rule></group>)",
         {{0, "deny 198.18.0.1", 301, {}}, {40, "deny 198.18.0.1", 301, {}}, {45, "deny 198.18.0.1", 350, {}}}},
    };
    for (const Case& c : cases) {
        g_now = 1700000000;
        lorix_now = fake_now;
        errors.clear();
        Start(kAuthDecoder, root_rule() + kAuthMembers + c.rules);
        EXPECT_TRUE(errors.empty()) << c.name << ": " << errors[0];
        const std::vector<std::string> faults = RuleLinkFaults();
        EXPECT_TRUE(faults.empty()) << c.name << ": " << faults[0];
        for (const EarlierLine& l : c.lines) {
            alerts.clear();
            g_now = 1700000000 + l.t;
            Feed(l.line);
            EXPECT_EQ(alerts.empty() ? 0 : alerts[0].rule, l.rule) << c.name << ": " << l.line << " at " << l.t;
            if (!alerts.empty() && alerts[0].rule == l.rule) {
                EXPECT_EQ(alerts[0].earlier, l.earlier) << c.name << ": " << l.line << " at " << l.t;
            }
        }
        OS_LogCollectorEnd();
        lorix_now = nullptr;
    }
}

TEST_F(LorixEngineTest, RulesOverwrittenAlertAsRulesReadInTheirLastForm) {
    // Random rule sets: rules placed under the members or under each other, plain or searching
    // a rule (read before or after them), a group or the history, some in the group burst; some
    // overwritten once or twice by later texts, themselves plain or searching. The engine that
    // read the overwrites and one that read each rule once, in its last form at its first place,
    // give the same alerts, each naming the same earlier events, on the same random lines; the
    // rules of both are linked as their conditions say.
    constexpr int kRules = 12;
    int named_earlier = 0, overwritten_alerts = 0;  // the searches did fire, and rules overwritten
    for (uint32_t seed = 1; seed <= 24; seed++) {
        uint32_t x = seed;
        auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
        auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[next() % l.size()]); };
        // A text of a rule: its attributes but id and its elements but the placement.
        struct Text {
            std::string attrs, body, group;
        };
        auto text = [&] {
            Text t;
            t.attrs = " level=\"" + std::to_string(1 + next() % 12) + "\"";
            t.group = pick({"t,", "local,"});
            std::string match = next() % 3 ? "" : "<match>" + pick({"w$", "x$", " w", "x"}) + "</match>";
            std::string burst = next() % 3 ? "" : "<group>burst,</group>";
            std::string same = next() % 2 ? "<same_source_ip />" : "";
            std::string search = " frequency=\"" + std::to_string(2 + next() % 3) + "\" timeframe=\"" +
                                 std::to_string(5 + next() % 100) + "\"";
            switch (next() % 4) {
                case 0:
                    t.body = (match.empty() ? "<match>" + pick({"w$", "x$", " w", "x"}) + "</match>" : match) + burst;
                    break;
                case 1:
                    t.attrs += search;
                    t.body = "<if_matched_sid>" + std::to_string(next() % 2 ? 300 + next() % 3 : 400 + next() % kRules) +
                             "</if_matched_sid>" + same + match + burst;
                    break;
                case 2:
                    t.attrs += search;
                    t.body = "<if_matched_group>" + pick({"authfail", "deny", "burst"}) + "</if_matched_group>" + same +
                             match + burst;
                    break;
                default:
                    t.attrs += search;
                    t.body = "<if_matched_regex>^fail|^deny</if_matched_regex>" + same + match + burst;
                    break;
            }
            return t;
        };
        std::vector<std::string> place(kRules);
        std::vector<Text> last(kRules);
        std::string read_rules = kAuthDropMembers, final_rules = kAuthDropMembers;
        std::vector<int> order;  // rule indexes in the order of their first text
        std::vector<bool> overwritten_rule(kRules);
        for (int i = 0; i < kRules; i++) {
            int parent = next() % 3 ? 300 + static_cast<int>(next() % 3) : (i ? 400 + static_cast<int>(next() % i) : 300);
            place[i] = "<if_sid>" + std::to_string(parent) + "</if_sid>";
            last[i] = text();
            read_rules += RuleLine(last[i].group, 400 + i, last[i].attrs, place[i], last[i].body);
            order.push_back(i);
            // Overwrites of rules read so far, now and then.
            while (next() % 3 == 0) {
                int j = static_cast<int>(next() % (i + 1));
                last[j] = text();
                overwritten_rule[j] = true;
                read_rules += RuleLine(last[j].group, 400 + j, last[j].attrs + " overwrite=\"yes\"", "", last[j].body);
            }
        }
        for (int i : order)
            final_rules += RuleLine(last[i].group, 400 + i, last[i].attrs, place[i], last[i].body);

        auto run = [&](const std::string& rules) {
            g_now = 1700000000;
            lorix_now = fake_now;
            errors.clear();
            Start(kAuthDropDecoder, root_rule() + rules, "<global><memory_size>48</memory_size></global>\n");
            const std::vector<std::string> faults = RuleLinkFaults();
            EXPECT_TRUE(faults.empty()) << "seed " << seed << ": " << faults[0] << "\n" << rules;
            const std::vector<std::string> out = RandomLineAlerts(
                seed, 600, [&](const std::string& line) { Feed(line); },
                [&](const Alert& a) {
                    named_earlier += !a.earlier.empty();
                    overwritten_alerts += a.rule >= 400 && overwritten_rule[a.rule - 400];
                });
            EXPECT_TRUE(errors.empty()) << "seed " << seed << ": " << errors[0];
            OS_LogCollectorEnd();
            lorix_now = nullptr;
            return out;
        };
        const std::vector<std::string> overwritten = run(read_rules), written = run(final_rules);
        EXPECT_EQ(overwritten, written) << "seed " << seed << "\nread:\n" << read_rules << "\nas:\n" << final_rules;
        if (HasFailure()) break;
    }
    EXPECT_GT(named_earlier, 0);
    EXPECT_GT(overwritten_alerts, 0);
}

TEST_F(LorixEngineTest, ARulePlacedByLevelOrGroupStandsWhereTheLastTextPutsIt) {
    // Each case reads a rule (360, 365, 366), then a rule placed by the level or the groups of the
    // rules read so far, then a later text of the first rule that changes its level or groups (in
    // the same file or a second one). The
    // rule placed in between stands where it would, had the later text been read in the first
    // one's place: under the rule when the later text gives the level or the group it asks for,
    // not under it when it takes them away; a rule named by if_sid follows its parent's nodes as
    // the later levels order them. Alerts are worked out by hand from that tree.
    struct Case {
        const char* name;
        std::string rules;
        std::vector<TimedLine> lines;
        const char* fatal;  // the start ends with this, or null
        std::string local = "";  // a second rule file, read after the first
    };
    // 359 gives a parent of level 12 in the group burst, apart from the rules under test.
    const std::string anchor =
        R"(<group name="t,"><rule id="359" level="12"><if_sid>301</if_sid><match>never</match><group>burst,</group></rule></group>
)";
    const std::vector<Case> cases = {
        {"a level raised takes in a rule placed by level",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="8" overwrite="yes"><match> a</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 361}, {1, "fail 198.18.0.1 a", 360}},
         nullptr},
        {"a level lowered lets go of a rule placed by level",
         anchor + R"(<group name="t,"><rule id="360" level="9"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 360}, {1, "fail 198.18.0.1 a", 360}},
         nullptr},
        {"a group given takes in a rule placed by group",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_group>burst</if_group><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match><group>burst,</group></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 361}},
         nullptr},
        {"a group taken away lets go of a rule placed by group",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match><group>burst,</group></rule>
  <rule id="361" level="9"><if_group>burst</if_group><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 360}},
         nullptr},
        {"a search of a group placed by it follows the group",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9" frequency="2" timeframe="60"><if_matched_group>burst</if_matched_group><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match><group>burst,</group></rule></group>)",
         {{0, "fail 198.18.0.1 a", 360}, {1, "fail 198.18.0.1 a b", 361}},
         nullptr},
        {"a rule placed by group under a rule placed by level follows both",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b</match><group>lv,</group></rule>
  <rule id="362" level="2"><if_group>lv</if_group><match> c$</match></rule></group>
<group name="local,"><rule id="360" level="8" overwrite="yes"><match> a</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b c", 362}, {1, "fail 198.18.0.1 a b", 361}},
         nullptr},
        {"a rule named by if_sid sits under the first node its parent has in the order the levels give",
         R"(<group name="t,"><rule id="365" level="6"><if_sid>300</if_sid><match> p </match><group>two,</group></rule>
  <rule id="366" level="5"><if_sid>300</if_sid><match> q </match><group>two,</group></rule>
  <rule id="367" level="7"><if_group>two</if_group><match> x</match></rule>
  <rule id="368" level="8"><if_sid>367</if_sid><match> y$</match></rule></group>
<group name="local,"><rule id="366" level="7" overwrite="yes"><match> q </match><group>two,</group></rule></group>)",
         {{0, "fail 198.18.0.1 q x y", 368}, {1, "fail 198.18.0.1 p x y", 367}, {2, "fail 198.18.0.1 p q x", 367}},
         nullptr},
        {"a level lowered below the only parent a rule placed by level had",
         R"(<group name="t,"><rule id="360" level="9"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match></rule></group>)",
         {},
         "rules_list: Level ID '8' not found. Invalid 'if_level'."},
        {"the group taken from the only rule that had it",
         R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match><group>burst,</group></rule>
  <rule id="361" level="9"><if_group>burst</if_group><match> b$</match></rule></group>
<group name="local,"><rule id="360" level="3" overwrite="yes"><match> a</match></rule></group>)",
         {},
         "rules_list: Group 'burst' not found. Invalid 'if_group'."},
        {"a later file raises the level of a rule of the first",
         anchor + R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b$</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 361}},
         nullptr,
         R"(<group name="local,"><rule id="360" level="8" overwrite="yes"><match> a</match></rule></group>)"},
        {"a later file gives the only parent a rule of the first asks for",
         R"(<group name="t,"><rule id="360" level="3"><if_sid>300</if_sid><match> a</match></rule>
  <rule id="361" level="9"><if_level>8</if_level><match> b$</match></rule></group>)",
         {{0, "fail 198.18.0.1 a b", 361}, {1, "deny 198.18.0.1 a b", 301}},
         nullptr,
         R"(<group name="local,"><rule id="360" level="8" overwrite="yes"><match> a</match></rule></group>)"},
    };
    for (const Case& c : cases) {
        g_now = 1700000000;
        lorix_now = fake_now;
        errors.clear();
        std::string fatal;
        try {
            if (c.local.empty()) {
                Start(kAuthDecoder, root_rule() + kAuthMembers + c.rules);
            } else {
                Write("LAdecoders.xml", kAuthDecoder);
                Write("LArules.xml", root_rule() + kAuthMembers + c.rules);
                Write("local_rules.xml", c.local);
                std::string conf = Write("LAconf.xml",
                                         "<lorix_config><rules><include>LArules.xml</include>"
                                         "<include>local_rules.xml</include></rules></lorix_config>\n");
                snprintf(cfg_.configfile, sizeof cfg_.configfile, "%s", conf.c_str());
                snprintf(cfg_.decoderfile, sizeof cfg_.decoderfile, "%s/LAdecoders.xml", dir_.c_str());
                OS_LorixInit(&cfg_);
            }
        } catch (const LorixFatal& e) {
            fatal = e.what();
        }
        if (c.fatal) {
            EXPECT_NE(fatal.find(c.fatal), std::string::npos) << c.name << ": " << fatal;
            EXPECT_EQ(gfstdc_alloc_count(), 0u) << c.name;
            lorix_now = nullptr;
            continue;
        }
        ASSERT_EQ(fatal, "") << c.name;
        EXPECT_TRUE(errors.empty()) << c.name << ": " << errors[0];
        const std::vector<std::string> faults = RuleLinkFaults();
        EXPECT_TRUE(faults.empty()) << c.name << ": " << faults[0];
        for (const TimedLine& l : c.lines) {
            alerts.clear();
            g_now = 1700000000 + l.t;
            Feed(l.line);
            EXPECT_EQ(alerts.empty() ? 0 : alerts[0].rule, l.rule) << c.name << ": " << l.line;
        }
        OS_LogCollectorEnd();
        lorix_now = nullptr;
    }
}

namespace {

// The tree as text: one line per node, its rule's id indented by its depth, siblings in order.
std::string TreeShape() {
    std::string out;
    std::function<void(RuleNode*, int)> walk = [&](RuleNode* n, int depth) {
        for (; n; n = n->next) {
            out += std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(n->ruleinfo->sigid) + "\n";
            walk(n->child, depth + 1);
        }
    };
    walk(OS_GetFirstRule(), 0);
    return out;
}

}  // namespace

TEST_F(LorixEngineTest, OverwritesLeaveTheTreeTheLastTextsGive) {
    // Random rule sets whose rules are placed by if_sid, if_level, if_group, an if_matched_sid or
    // if_matched_group standing for them, or their category; overwritten now and then by later
    // texts that change their level, groups, words and searches. The engine that read the
    // overwrites and one that read each rule once, in its last form at its first place, build the
    // same tree (or end their start with the same message), link the same lists and give the same
    // alerts, each naming the same earlier events, on the same random lines.
    constexpr int kRules = 9;
    int started = 0, alerted = 0;  // sets whose start succeeded, and alerts of the random rules
    for (uint32_t seed = 1; seed <= 100; seed++) {
        uint32_t x = seed * 2654435761u;
        auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
        auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[next() % l.size()]); };
        auto words = [&] { return "<match>" + pick({"w$", "x$", " w", "x", " "}) + "</match>"; };
        auto groups = [&] {
            std::string g;
            for (const char* name : {"g1,", "g2,", "burst,"})
                if (next() % 3 == 0) g += "<group>" + std::string(name) + "</group>";
            return g;
        };
        struct Text {
            std::string attrs, body, group, watched;  // watched: the group its search watches
        };
        // A text without its placement, of one of the first kinds: plain, searching a group, a
        // rule (one read so far, up to 400 + i).
        auto text = [&](int i, int kinds) {
            Text t;
            t.attrs = " level=\"" + std::to_string(next() % 13) + "\"";
            t.group = pick({"t,", "local,", "g1,"});
            std::string search = " frequency=\"" + std::to_string(2 + next() % 2) + "\" timeframe=\"" +
                                 std::to_string(5 + next() % 100) + "\"";
            switch (next() % (kinds + 1)) {
                case 1:
                    t.attrs += search;
                    t.watched = pick({"authfail", "g1", "g2", "burst"});
                    t.body = "<if_matched_group>" + t.watched + "</if_matched_group>";
                    break;
                case 2:
                    t.attrs += search;
                    t.body = "<if_matched_sid>" + std::to_string(next() % 2 ? 300 + next() % 3 : 400 + next() % (i + 1)) +
                             "</if_matched_sid>";
                    break;
                default:
                    break;
            }
            t.body += words() + groups();
            return t;
        };
        // A rule stays where its first text put it: by its if_sid, if_level or if_group, else by
        // the group its search watched, else by its category. The file of last texts names that
        // place; a later text may not bring a search that would name another one there (one of
        // a rule; or any, for a rule placed by its category).
        std::vector<std::string> place(kRules);
        std::vector<int> kinds(kRules);
        std::vector<Text> last(kRules);
        std::string read_rules = kAuthDropMembers, final_rules = kAuthDropMembers;
        bool overwritten = false;
        for (int i = 0; i < kRules; i++) {
            kinds[i] = 2;
            switch (next() % 6) {
                case 0:
                    place[i] = "<if_sid>" + std::to_string(i && next() % 2 ? 400 + next() % i : 300 + next() % 3) + "</if_sid>";
                    break;
                case 1:
                case 2:
                    place[i] = "<if_level>" + std::to_string(1 + next() % 7) + "</if_level>";
                    kinds[i] = 1;
                    break;
                case 3:
                case 4:
                    place[i] = "<if_group>" + pick({"authfail", "deny", "authfail", "g1", "g2", "burst"}) + "</if_group>";
                    break;
                default:
                    place[i] = "";
                    break;
            }
            last[i] = text(i, kinds[i] == 1 || place[i].empty() ? 1 : 2);
            read_rules += RuleLine(last[i].group, 400 + i, last[i].attrs, place[i], last[i].body);
            if (place[i].empty() && !last[i].watched.empty()) place[i] = "<if_group>" + last[i].watched + "</if_group>";
            if (place[i].empty()) kinds[i] = 0;
            while (next() % 2 == 0) {
                int j = static_cast<int>(next() % (i + 1));
                last[j] = text(i, kinds[j]);
                overwritten = true;
                read_rules += RuleLine(last[j].group, 400 + j, last[j].attrs + " overwrite=\"yes\"", "", last[j].body);
            }
        }
        for (int i = 0; i < kRules; i++)
            final_rules += RuleLine(last[i].group, 400 + i, last[i].attrs, place[i], last[i].body);
        if (!overwritten) continue;

        struct Run {
            std::string fatal, tree;
            std::vector<std::string> alerts;
        };
        auto run = [&](const std::string& rules) {
            Run out;
            g_now = 1700000000;
            lorix_now = fake_now;
            errors.clear();
            try {
                Start(kAuthDropDecoder, root_rule() + rules, "<global><memory_size>48</memory_size></global>\n");
            } catch (const LorixFatal& e) {
                out.fatal = e.what();
                lorix_now = nullptr;
                return out;
            }
            out.tree = TreeShape();
            const std::vector<std::string> faults = RuleLinkFaults();
            EXPECT_TRUE(faults.empty()) << "seed " << seed << ": " << faults[0] << "\n" << rules;
            out.alerts = RandomLineAlerts(
                seed, 300, [&](const std::string& line) { Feed(line); }, [&](const Alert& a) { alerted += a.rule >= 400; });
            OS_LogCollectorEnd();
            lorix_now = nullptr;
            return out;
        };
        const Run as_read = run(read_rules), as_written = run(final_rules);
        const std::string where = "seed " + std::to_string(seed) + "\nread:\n" + read_rules + "\nas:\n" + final_rules;
        EXPECT_EQ(as_read.fatal, as_written.fatal) << where;
        EXPECT_EQ(as_read.tree, as_written.tree) << where;
        EXPECT_EQ(as_read.alerts, as_written.alerts) << where;
        if (HasFailure()) break;
        started += as_written.fatal.empty();
    }
    EXPECT_GT(started, 30);
    EXPECT_GT(alerted, 0);
}

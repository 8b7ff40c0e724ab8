// The compiler's setting slots and the agent's filter variable table name the same words: every
// setting key the two share lands in the word of the variable's id.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/comm/gf_dump.h"
#include "common/qva_filter_vars.h"
#include "compiler/qvc/qvc.h"

namespace {

constexpr uint32_t kUntouched = 0xA5A5A5A5;

// The words a system setting writes when given value.
std::set<unsigned> WordsWritten(const char* key, const char* value)
{
    for (uint32_t& w : g.settings)
        w = kUntouched;
    g.nerrors = 0;
    const char* atts[] = {"name", key, "value", value, nullptr};
    parse_system_setting(atts);
    std::set<unsigned> out;
    for (unsigned i = 0; i < SETTING_WORDS; i++)
        if (g.settings[i] != kUntouched)
            out.insert(i);
    return out;
}

TEST(SettingIds, SharedKeysMapToOneId)
{
    qvc_build_case_tables();
    size_t shared = 0;
    for (const gf_filter_variable_row* r = filter_variables; r->name; r++) {
        std::set<unsigned> words = WordsWritten(r->key, "1000");
        if (words.empty())
            words = WordsWritten(r->key, "true");
        if (words.empty())
            continue; // not a compiler setting
        shared++;
        EXPECT_TRUE(words.count(r->id)) << r->key << " does not write word " << r->id;
        // Besides its own word a setting writes at most the other half of a pair and the cleanup count
        // that throttle settings raise.
        for (unsigned w : words)
            EXPECT_TRUE(w == r->id || w + 1 == r->id || w == r->id + 1 || w == QVA_VAR_HOOK_CLEANUP_MAX_COUNT)
                << r->key << " writes word " << w;
    }
    EXPECT_GE(shared, 50u);
    g.nerrors = 0;
}

TEST(SettingIds, TunnelVariablesHaveTheirOwnNames)
{
    qvc_build_case_tables();
    EXPECT_EQ(gf_lookup_filter_variable("IPV4_TUNNEL_FILTERING"), uint32_t(QVA_VAR_IPV4_TUNNEL_FILTERING));
    EXPECT_EQ(gf_lookup_filter_variable("IPV6_TUNNEL_FILTERING"), uint32_t(QVA_VAR_IPV6_TUNNEL_FILTERING));
    EXPECT_EQ(WordsWritten("filterIPv6Tunnels", "0"), std::set<unsigned>{QVA_VAR_IPV6_TUNNEL_FILTERING});
}

}  // namespace

// Filter records as the document level fills them from the filter element's attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/qvc/qvc.h"

namespace {

struct FilterCase {
    std::vector<const char*> atts;
    int16_t start[7];
    int16_t end[6];
    uint16_t flags;
    int errors;
};

const qvc_filter& start_filter(std::vector<const char*> atts)
{
    atts.push_back(nullptr);
    top_start("payloadfilter", atts.data());
    return g.filters[size_t(g.cur_filter)];
}

class FilterRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvc_build_case_tables();
        g = qvc_state{};
    }
};

TEST_F(FilterRecord, AttributesFillTheRecord)
{
    std::string ones(168, '1'), one_zero = std::string(167, '1') + "0";
    const FilterCase cases[] = {
        {{}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0, 0},
        {{"time", "!08:00,17:30"}, {8, 0, -1, -1, -1, -1, int16_t(0x8000)}, {17, 30, 0, 0, 0, 0}, 0, 0},
        {{"day", "1,5"}, {-1, 0, -1, -1, -1, 1, 0}, {0, 0, 0, 0, 0, 5}, 0, 0},
        {{"date", "!12-24,12-26", "yr", "!2020,2030"}, {-1, 0, 2020, 24, 12, -1, 0x5000}, {0, 0, 2030, 26, 12, 0}, 0, 0},
        {{"day", "!0,6"}, {-1, 0, -1, -1, -1, 0, 0x2000}, {0, 0, 0, 0, 0, 6}, 0, 0},
        {{"log", "drop,passive"}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0x0C00, 0},
        {{"log", "disable,drop"}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0x2800, 1},
        {{"log", "modify,data,debug", "log_first_pdu", "3"}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0},
         0x12C0, 0},
        {{"schedbits", ones.c_str()}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0, 0},
        {{"schedbits", one_zero.c_str()}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0x0100, 0},
        {{"time", "8-17"}, {-1, 0, -1, -1, -1, -1, 0}, {0, 0, 0, 0, 0, 0}, 0, 1},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.atts.empty() ? "(none)" : std::string(c.atts[0]) + "=" + c.atts[1]);
        SetUp();
        const qvc_filter& f = start_filter(c.atts);
        EXPECT_EQ(f.ctype, 1);
        EXPECT_EQ(f.init, 1);
        EXPECT_EQ(f.seq, 0);
        EXPECT_EQ(f.ifmask, 0xFFFFFFFFu);
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(f.start[i], c.start[i]) << "start field " << i;
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(f.end[i], c.end[i]) << "end field " << i;
        EXPECT_EQ(f.flags, c.flags);
        EXPECT_EQ(g.nerrors, c.errors);
    }
    SetUp();
    const qvc_filter& f = start_filter({"schedbits", ones.c_str()});
    for (uint8_t byte : f.sched)
        EXPECT_EQ(byte, 0xFF);
}

TEST_F(FilterRecord, SequenceNumbersStayDense)
{
    // A filter without rules is dropped: the next one takes its record and its sequence number.
    start_filter({"id", "1"});
    top_end("payloadfilter");
    const qvc_filter& second = start_filter({"id", "2"});
    EXPECT_EQ(second.seq, 0);
    EXPECT_EQ(second.id, 2u);
    g.filter_rule_count = 1;  // a rule closed inside it
    top_end("payloadfilter");
    const qvc_filter& third = start_filter({"id", "3"});
    EXPECT_EQ(third.seq, 1);
    EXPECT_EQ(g.filters.size(), 3u);  // placeholder, kept, open
}

}  // namespace

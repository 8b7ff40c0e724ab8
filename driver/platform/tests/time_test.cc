#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "driver/platform/gf_platform.h"

namespace {

TEST(Time, SumAndDiffTable)
{
    struct Case {
        gf_time a, b, sum, diff;
    } cases[] = {
        {{0, 999999}, {0, 1}, {1, 0}, {0, 999998}},
        {{5, 0}, {2, 1}, {7, 1}, {2, 999999}},
        {{1, 500000}, {1, 500000}, {3, 0}, {0, 0}},
        {{10, 999999}, {0, 999999}, {11, 999998}, {10, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        gf_time r{};
        ASSERT_EQ(0, gf_time_sum(&r, &c.a, &c.b));
        EXPECT_EQ(c.sum.sec, r.sec);
        EXPECT_EQ(c.sum.usec, r.usec);
        ASSERT_EQ(0, gf_hp_time_diff(&r, &c.a, &c.b));
        EXPECT_EQ(c.diff.sec, r.sec);
        EXPECT_EQ(c.diff.usec, r.usec);
    }
    gf_time t{1, 1};
    EXPECT_EQ(GF_ERR_INVAL, gf_time_sum(nullptr, &t, &t));
    EXPECT_EQ(GF_ERR_INVAL, gf_time_diff(&t, nullptr, &t));
    EXPECT_EQ(GF_ERR_INVAL, gf_hp_time_sum(&t, &t, nullptr));
}

TEST(Time, SumsAndDiffsStayNormalised)
{
    std::mt19937 rng(7);
    auto r = [&](uint32_t m) { return uint32_t(rng() % m); };
    for (int i = 0; i < 10000; i++) {
        gf_time a{r(100000), r(1000000)}, b{r(100000), r(1000000)};
        if (gf_time_cmp(&a, &b) < 0)
            std::swap(a, b);
        gf_time s, d;
        gf_time_sum(&s, &a, &b);
        gf_time_diff(&d, &a, &b);
        ASSERT_LT(s.usec, 1000000u);
        ASSERT_LT(d.usec, 1000000u);
        ASSERT_EQ(gf_time_to_usec(&a) + gf_time_to_usec(&b), gf_time_to_usec(&s));
        ASSERT_EQ(gf_time_to_usec(&a) - gf_time_to_usec(&b), gf_time_to_usec(&d));
    }
}

TEST(Time, CompareAndConvert)
{
    gf_time a{5, 10}, b{5, 20}, c{6, 0};
    EXPECT_LT(gf_time_cmp(&a, &b), 0);
    EXPECT_GT(gf_time_cmp(&c, &b), 0);
    EXPECT_EQ(0, gf_hp_time_cmp(&a, &a));
    EXPECT_EQ(5000010u, gf_time_to_usec(&a));
    EXPECT_EQ(~uint64_t(0), gf_time_to_usec(nullptr));
    EXPECT_EQ(~uint32_t(0), gf_time_to_sec(nullptr));
    gf_time t;
    ASSERT_EQ(0, gf_time_from_usec(&t, 7654321));
    EXPECT_EQ(7u, t.sec);
    EXPECT_EQ(654321u, t.usec);
    EXPECT_EQ(GF_ERR_INVAL, gf_time_from_usec(nullptr, 1));
}

void expect_same_as_gmtime(time_t when, const gf_tm& got)
{
    struct tm want;
    ASSERT_NE(nullptr, gmtime_r(&when, &want));
    EXPECT_EQ(want.tm_sec, got.sec) << when;
    EXPECT_EQ(want.tm_min, got.min) << when;
    EXPECT_EQ(want.tm_hour, got.hour) << when;
    EXPECT_EQ(want.tm_mday, got.mday) << when;
    EXPECT_EQ(want.tm_mon, got.mon) << when;
    EXPECT_EQ(want.tm_year, got.year) << when;
    EXPECT_EQ(want.tm_wday, got.wday) << when;
    EXPECT_EQ(want.tm_yday, got.yday) << when;
}

TEST(Time, DecodeAgreesWithGmtime)
{
    std::mt19937 rng(20261212);
    gf_set_tz_adjust(0);
    for (int i = 0; i < 100000; i++) {
        uint32_t s = uint32_t(rng());
        gf_time t{s, 0};
        gf_tm got;
        ASSERT_EQ(0, gf_time_decode(0, &t, &got));
        expect_same_as_gmtime(time_t(s), got);
        if (HasFailure())
            return;
    }
    // Edges: the epoch, leap days, centuries, the last second.
    for (uint32_t s : {0u, 951782400u, 951868799u, 4107542400u, 4294967295u, 68169600u}) {
        gf_time t{s, 0};
        gf_tm got;
        ASSERT_EQ(0, gf_time_decode(0, &t, &got));
        expect_same_as_gmtime(time_t(s), got);
    }
}

TEST(Time, DecodeAppliesZoneAndOtherKinds)
{
    gf_set_tz_adjust(-7200);
    gf_time t{3600, 42};
    gf_tm got;
    ASSERT_EQ(0, gf_time_decode(0, &t, &got));
    expect_same_as_gmtime(time_t(-3600), got); // before 1970 after the adjustment
    gf_set_tz_adjust(0);
    ASSERT_EQ(0, gf_time_decode(1, &t, &got));
    EXPECT_EQ(42, got.sec);
    EXPECT_EQ(3600, got.min);
    EXPECT_EQ(GF_ERR_UNKNOWN_OP, gf_time_decode(2, &t, &got));
}

TEST(Time, ClockReadsManualTime)
{
    gf_clock_set_manual(1700000000ull * 1000000 + 999999, 42ull * 1000000 + 5);
    gf_time t;
    gf_get_utc_time(&t);
    EXPECT_EQ(1700000000u, t.sec);
    EXPECT_EQ(0u, t.usec); // whole seconds
    EXPECT_EQ(42u, gf_system_uptime_sec());
    gf_clock_advance(1);
    gf_get_hp_time(&t);
    EXPECT_EQ(1700000001u, t.sec);
    gf_clock_set_real();
    gf_get_utc_time(&t);
    EXPECT_GT(t.sec, 1700000001u);
}

} // namespace

// Schedules against oracles nobody here wrote: tmsplit against `date -u`, and the open flag of
// upd_sched against python's calendar, minute by minute over eight days.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/qvx/qvx.h"

namespace {

std::string run(const std::string& cmd, const std::string& input)
{
    char path[] = "/tmp/qvx-sched-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::ofstream(path) << input;
    std::string out;
    if (FILE* p = popen((cmd + " < " + path).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

TEST(Schedule, TmsplitEqualsDate)
{
    std::mt19937_64 rng(20261212);
    std::vector<uint64_t> times = {0, 951782400 /* 2000-02-29 */, 2114380800 /* 2037-01-01 */, 4102444799,
                                   4294967295, 1709164800 /* 2024-02-29 */};
    while (times.size() < 10000)
        times.push_back(rng() % 4294967296ull); // 1970 to 2106
    std::string in;
    for (uint64_t t : times)
        in += "@" + std::to_string(t) + "\n";
    std::string out = run("date -u -f - '+%H %M %Y %d %m %w'", in);
    std::istringstream lines(out);
    size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        ASSERT_LT(i, times.size());
        int h, mi, y, d, mo, w;
        ASSERT_EQ(sscanf(line.c_str(), "%d %d %d %d %d %d", &h, &mi, &y, &d, &mo, &w), 6) << line;
        qvx_tm tm = tmsplit(times[i]);
        ASSERT_EQ(tm.hour, h) << times[i];
        ASSERT_EQ(tm.minute, mi) << times[i];
        ASSERT_EQ(tm.year, y - 2000) << times[i];
        ASSERT_EQ(tm.mday, d) << times[i];
        ASSERT_EQ(tm.month, mo - 1) << times[i];
        ASSERT_EQ(tm.wday, w) << times[i];
        ASSERT_EQ(tm.flags, 0);
    }
    EXPECT_EQ(i, times.size());
}

struct sched {
    int16_t s[6], e[6]; // hour, minute, year, mday, month, wday
    uint16_t neg;
    bool map;
    uint8_t hours[21];
};

qvx_filter_rec record(const sched& s)
{
    qvx_filter_rec f{};
    qv::bei16* sp[6] = {&f.start.hour, &f.start.minute, &f.start.year, &f.start.mday, &f.start.month, &f.start.wday};
    qv::bei16* ep[6] = {&f.end.hour, &f.end.minute, &f.end.year, &f.end.mday, &f.end.month, &f.end.wday};
    for (int i = 0; i < 6; ++i) {
        *sp[i] = s.s[i];
        *ep[i] = s.e[i];
    }
    f.start.negate = s.neg;
    f.flags = s.map ? QVX_FILTER_SCHEDULE : 0;
    std::memcpy(f.schedule, s.hours, sizeof s.hours);
    return f;
}

// Random schedules with ranges that may wrap (then never pass), inverted or not, some with a
// weekly map; each sampled every minute for eight days from a random start, the start near the
// ranges so that they change.
TEST(Schedule, OpenFlagEqualsOracleAndHoldsUntilValid)
{
    std::mt19937 rng(28);
    std::string in;
    std::vector<sched> all;
    std::vector<uint64_t> starts;
    for (int k = 0; k < 24; ++k) {
        sched s{};
        for (int i = 0; i < 6; ++i)
            s.s[i] = s.e[i] = -1;
        auto pick = [&](int lo, int hi) { return int16_t(lo + int(rng() % unsigned(hi - lo + 1))); };
        uint64_t start = 946684800ull + uint64_t(rng() % (40u * 365)) * 86400 + rng() % 86400;
        int parts = int(rng() % 16);
        if (parts & 1) { // time of day
            s.s[0] = pick(0, 23), s.s[1] = pick(0, 59), s.e[0] = pick(0, 23), s.e[1] = pick(0, 59);
            if (rng() % 3 == 0)
                s.neg |= QVX_NEG_TIME;
        }
        if (parts & 2) { // weekdays
            s.s[5] = pick(0, 6), s.e[5] = pick(0, 6);
            if (rng() % 3 == 0)
                s.neg |= QVX_NEG_WDAY;
        }
        qvx_tm now = tmsplit(start);
        if (parts & 4) { // dates around the start
            s.s[4] = now.month, s.s[3] = pick(1, 31), s.e[4] = int16_t((now.month + pick(0, 1)) % 12), s.e[3] = pick(1, 31);
            if (rng() % 3 == 0)
                s.neg |= QVX_NEG_DATE;
        }
        if (parts & 8) { // years
            s.s[2] = int16_t(now.year - pick(0, 1)), s.e[2] = int16_t(now.year + pick(-1, 1));
            if (rng() % 3 == 0)
                s.neg |= QVX_NEG_YEAR;
        }
        s.map = rng() % 3 == 0;
        for (auto& b : s.hours)
            b = rng() % 4 == 0 ? uint8_t(rng()) : (rng() % 2 ? 0xFF : 0);
        all.push_back(s);
        starts.push_back(start);
        char head[256];
        std::string hex;
        for (uint8_t b : s.hours) {
            char x[3];
            snprintf(x, sizeof x, "%02x", b);
            hex += x;
        }
        snprintf(head, sizeof head, "SCHEDULE %d %d %d %d %d %d %d %d %d %d %d %d %d %d %s\n", s.s[0], s.s[1], s.s[2],
                 s.s[3], s.s[4], s.s[5], s.neg, s.e[0], s.e[1], s.e[2], s.e[3], s.e[4], s.e[5], s.map ? 1 : 0, hex.c_str());
        in += head;
        for (uint64_t t = start - start % 60; t < start + 8 * 86400; t += 60)
            in += "T " + std::to_string(t) + "\n";
    }
    std::string src = getenv("QV_SOURCE_DIR") ? getenv("QV_SOURCE_DIR") : ".";
    std::string out = run("/usr/bin/python3 " + src + "/driver/qvx/tests/sched_oracle.py", in);
    std::istringstream lines(out);
    int k = -1;
    qvx_filter_rec f{};
    uint32_t area[QVX_AREA_WORDS] = {};
    uint64_t until = 0;
    int held = -1;
    size_t samples = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SCHEDULE", 0) == 0) {
            f = record(all[size_t(++k)]);
            until = 0;
            held = -1;
            continue;
        }
        unsigned long long t;
        int open;
        ASSERT_EQ(sscanf(line.c_str(), "T %llu %d", &t, &open), 2) << line;
        uint32_t a2[QVX_AREA_WORDS] = {};
        uint64_t u = upd_sched(t, &f, a2);
        ASSERT_EQ(int(a2[QVX_AW_SCHED_OPEN]), open) << "schedule " << k << " at " << t << " " << line;
        ASSERT_GT(u, t) << "schedule " << k;
        // The answer of the last refresh holds until its valid-until time.
        if (held >= 0 && t < until) {
            ASSERT_EQ(open, held) << "schedule " << k << " changed at " << t << " before " << until;
        }
        if (held < 0 || t >= until) {
            until = upd_sched(t, &f, area);
            held = int(area[QVX_AW_SCHED_OPEN]);
        }
        ++samples;
    }
    EXPECT_GE(samples, 24u * 8 * 1440);
}

TEST(Schedule, Cases)
{
    auto at = [](int y, int mo, int d, int h, int mi) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
        return uint64_t(timegm(&tm));
    };
    struct c {
        const char* name;
        sched s;
        uint64_t t;
        int open;
    };
    auto tod = [](int sh, int sm, int eh, int em, uint16_t neg) {
        sched s{};
        for (int i = 0; i < 6; ++i)
            s.s[i] = s.e[i] = -1;
        s.s[0] = int16_t(sh), s.s[1] = int16_t(sm), s.e[0] = int16_t(eh), s.e[1] = int16_t(em), s.neg = neg;
        return s;
    };
    sched none{};
    for (int i = 0; i < 6; ++i)
        none.s[i] = none.e[i] = -1;
    sched march = none;
    march.s[4] = march.e[4] = 2, march.s[3] = 5, march.e[3] = 20;
    const std::vector<c> cases = {
        {"09:00-17:30 at 09:00", tod(9, 0, 17, 30, 0), at(2024, 5, 3, 9, 0), 1},
        {"09:00-17:30 at 17:30", tod(9, 0, 17, 30, 0), at(2024, 5, 3, 17, 30), 1},
        {"09:00-17:30 at 08:59", tod(9, 0, 17, 30, 0), at(2024, 5, 3, 8, 59), 0},
        {"09:00-17:30 at 17:31", tod(9, 0, 17, 30, 0), at(2024, 5, 3, 17, 31), 0},
        {"22:00-06:00 never", tod(22, 0, 6, 0, 0), at(2024, 5, 3, 23, 0), 0},
        {"22:00-06:00 inverted always", tod(22, 0, 6, 0, QVX_NEG_TIME), at(2024, 5, 3, 12, 0), 1},
        {"!06:01-21:59 at 23:00", tod(6, 1, 21, 59, QVX_NEG_TIME), at(2024, 5, 3, 23, 0), 1},
        {"!06:01-21:59 at 12:00", tod(6, 1, 21, 59, QVX_NEG_TIME), at(2024, 5, 3, 12, 0), 0},
        {"March 5-20 on March 2", march, at(2024, 2, 2, 12, 0), 0},
        {"March 5-20 on March 20", march, at(2024, 2, 20, 12, 0), 1},
    };
    for (const c& x : cases) {
        SCOPED_TRACE(x.name);
        qvx_filter_rec f = record(x.s);
        uint32_t area[QVX_AREA_WORDS] = {};
        uint64_t u = upd_sched(x.t, &f, area);
        EXPECT_EQ(int(area[QVX_AW_SCHED_OPEN]), x.open);
        EXPECT_GT(u, x.t);
    }
    // No schedule: open for 365 days.
    qvx_filter_rec f = record(none);
    uint32_t area[QVX_AREA_WORDS] = {};
    EXPECT_EQ(upd_sched(1000, &f, area), 1000u + 31536000);
    EXPECT_EQ(area[QVX_AW_SCHED_OPEN], 1u);
    // A map closed at the current hour closes a filter whose ranges pass; it holds until the start of
    // the next hour whose bit differs, not a fraction of an hour later.
    sched m = none;
    m.map = true;
    std::memset(m.hours, 0xFF, sizeof m.hours);
    uint64_t t = at(2024, 5, 2, 10, 30); // a Sunday: hour of the week 10
    m.hours[1] &= uint8_t(~(1 << 2));
    f = record(m);
    EXPECT_EQ(upd_sched(t, &f, area), at(2024, 5, 2, 11, 0));
    EXPECT_EQ(area[QVX_AW_SCHED_OPEN], 0u);
}

} // namespace

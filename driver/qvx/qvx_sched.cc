// Schedules: splitting a time into calendar fields, and whether a filter is in force at a local time
// together with the moment until which that answer holds.
#include "driver/qvx/qvx.h"

namespace {

constexpr int64_t DAY = 86400;
constexpr uint64_t YEAR_HOLD = 31536000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(int64_t y, unsigned m0)
{
    static const uint8_t len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m0 == 1 && leap(y) ? 29 : len[m0 % 12];
}

// Local seconds of midnight starting a date; the day is clamped into the month, so that a boundary
// is never later than the day it stands for.
int64_t midnight(int64_t y, int m0, int d)
{
    if (m0 < 0)
        m0 = 0;
    if (m0 > 11)
        m0 = 11;
    unsigned n = month_days(y, unsigned(m0));
    if (d < 1)
        d = 1;
    if (unsigned(d) > n)
        d = int(n);
    return days_from_civil(y, unsigned(m0) + 1, unsigned(d)) * DAY;
}

struct bound {
    int64_t now;
    int64_t best;
    // Keeps the earliest candidate strictly after now.
    void take(int64_t t)
    {
        if (t > now && t < best)
            best = t;
    }
};

} // namespace

qvx_tm tmsplit(uint64_t secs)
{
    qvx_tm t = {};
    int64_t days = int64_t(secs / DAY);
    uint32_t sod = uint32_t(secs % DAY);
    t.hour = int16_t(sod / 3600);
    t.minute = int16_t(sod / 60 % 60);
    t.wday = int16_t((days + 4) % 7);
    // Civil date from the day count.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = int64_t(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    t.year = int16_t(y - 2000);
    t.mday = int16_t(d);
    t.month = int16_t(m - 1);
    t.flags = 0;
    return t;
}

uint64_t upd_sched(uint64_t local, const qvx_filter_rec* f, uint32_t* area)
{
    qvx_tm tm = tmsplit(local);
    const qvx_time_point& s = f->start;
    const qvx_time_point& e = f->end;
    uint16_t neg = s.negate.get();
    int64_t year = 2000 + int64_t(tm.year);
    enum { UNDECIDED, OPEN, CLOSED } result = UNDECIDED;
    bound b{int64_t(local), int64_t(local + YEAR_HOLD)};
    auto decide = [&](bool open, uint16_t bit) {
        if (neg & bit)
            open = !open;
        result = open ? OPEN : CLOSED;
    };
    int64_t today = int64_t(local) / DAY * DAY;

    if (s.year.get() != -1) {
        int sy = s.year.get(), ey = e.year.get();
        decide(sy <= tm.year && tm.year <= ey, QVX_NEG_YEAR);
        b.take(midnight(2000 + sy, 0, 1));
        b.take(midnight(2000 + int64_t(ey) + 1, 0, 1));
    }
    if (s.mday.get() != -1 && result != CLOSED) {
        int sm = s.month.get(), sd = s.mday.get(), em = e.month.get(), ed = e.mday.get();
        int m = tm.month, d = tm.mday;
        bool open = sm <= m && m <= em && (m != sm || d >= sd) && (m != em || d <= ed);
        decide(open, QVX_NEG_DATE);
        for (int64_t y = year; y <= year + 1; ++y) {
            b.take(midnight(y, sm, sd));
            b.take(midnight(y, em, ed) + DAY);
        }
    }
    if (s.wday.get() != -1 && result != CLOSED) {
        int sw = s.wday.get(), ew = e.wday.get(), w = tm.wday;
        decide(sw <= w && w <= ew, QVX_NEG_WDAY);
        int to_start = ((sw - w) % 7 + 7) % 7, to_end = ((ew + 1 - w) % 7 + 7) % 7;
        b.take(today + int64_t(to_start ? to_start : 7) * DAY);
        b.take(today + int64_t(to_end ? to_end : 7) * DAY);
    }
    if (s.hour.get() != -1 && result != CLOSED) {
        int sh = s.hour.get(), smin = s.minute.get(), eh = e.hour.get(), emin = e.minute.get();
        int h = tm.hour, mi = tm.minute;
        bool open = sh <= h && h <= eh && (h != sh || mi >= smin) && (h != eh || mi <= emin);
        decide(open, QVX_NEG_TIME);
        int64_t start = (int64_t(sh) * 60 + smin) * 60, end = (int64_t(eh) * 60 + emin + 1) * 60;
        for (int64_t day = today; day <= today + DAY; day += DAY) {
            b.take(day + start);
            b.take(day + end);
        }
    }
    bool open = result != CLOSED;
    uint64_t until = uint64_t(b.best);
    if (open && (f->flags.get() & QVX_FILTER_SCHEDULE)) {
        auto bit = [&](unsigned h) { return (f->schedule[h / 8] >> (h % 8)) & 1; };
        unsigned h = unsigned(tm.wday) * 24 + unsigned(tm.hour);
        unsigned cur = bit(h);
        open = cur != 0;
        // The map changes at the start of an hour: hold until the start of the first hour that differs.
        for (unsigned k = 1; k < 168; ++k)
            if (unsigned(bit((h + k) % 168)) != cur) {
                uint64_t t = local - local % 3600 + uint64_t(k) * 3600;
                if (t < until)
                    until = t;
                break;
            }
    }
    area[QVX_AW_SCHED_OPEN] = open ? 1 : 0;
    area[QVX_AW_SCHED_UNTIL] = uint32_t(until);
    area[QVX_AW_SCHED_UNTIL + 1] = uint32_t(until >> 32);
    return until;
}

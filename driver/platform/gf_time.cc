#include "driver/platform/gf_time.h"

#include <atomic>

#include "driver/platform/gf_errors.h"

namespace {

std::atomic<int32_t> g_tz_adjust{0};

void normalise_sum(gf_time* r, uint64_t sec, uint64_t usec)
{
    sec += usec / GF_USEC_PER_SEC;
    r->sec = uint32_t(sec);
    r->usec = uint32_t(usec % GF_USEC_PER_SEC);
}

int time_sum(gf_time* r, const gf_time* a, const gf_time* b)
{
    if (!r || !a || !b)
        return GF_ERR_INVAL;
    normalise_sum(r, uint64_t(a->sec) + b->sec, uint64_t(a->usec % GF_USEC_PER_SEC) + b->usec % GF_USEC_PER_SEC);
    return 0;
}

int time_diff(gf_time* r, const gf_time* a, const gf_time* b)
{
    if (!r || !a || !b)
        return GF_ERR_INVAL;
    uint32_t au = a->usec % GF_USEC_PER_SEC;
    uint32_t bu = b->usec % GF_USEC_PER_SEC;
    uint32_t sec = a->sec - b->sec;
    if (au < bu) {
        au += GF_USEC_PER_SEC;
        sec--;
    }
    r->sec = sec;
    r->usec = au - bu;
    return 0;
}

int time_cmp(const gf_time* a, const gf_time* b)
{
    if (a->sec != b->sec)
        return a->sec < b->sec ? -1 : 1;
    if (a->usec != b->usec)
        return a->usec < b->usec ? -1 : 1;
    return 0;
}

bool is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

const uint8_t kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

int gf_get_utc_time(gf_time* t)
{
    if (!t)
        return GF_ERR_INVAL;
    t->sec = uint32_t(gf_clock_utc_usec() / GF_USEC_PER_SEC);
    t->usec = 0;
    return 0;
}

int gf_get_hp_time(gf_hp_time* t)
{
    return gf_get_utc_time(t);
}

uint32_t gf_system_uptime_sec()
{
    return uint32_t(gf_clock_uptime_usec() / GF_USEC_PER_SEC);
}

void gf_set_tz_adjust(int32_t seconds)
{
    g_tz_adjust.store(seconds);
}

int32_t gf_tz_adjust()
{
    return g_tz_adjust.load();
}

int gf_get_tz_adjust(gf_time* t)
{
    if (!t)
        return GF_ERR_INVAL;
    t->sec = uint32_t(g_tz_adjust.load());
    t->usec = 0;
    return 0;
}

int gf_time_sum(gf_time* r, const gf_time* a, const gf_time* b) { return time_sum(r, a, b); }
int gf_time_diff(gf_time* r, const gf_time* a, const gf_time* b) { return time_diff(r, a, b); }
int gf_hp_time_sum(gf_hp_time* r, const gf_hp_time* a, const gf_hp_time* b) { return time_sum(r, a, b); }
int gf_hp_time_diff(gf_hp_time* r, const gf_hp_time* a, const gf_hp_time* b) { return time_diff(r, a, b); }
int gf_time_cmp(const gf_time* a, const gf_time* b) { return time_cmp(a, b); }
int gf_hp_time_cmp(const gf_hp_time* a, const gf_hp_time* b) { return time_cmp(a, b); }

uint32_t gf_time_to_sec(const gf_time* t)
{
    return t ? t->sec : ~uint32_t(0);
}

uint64_t gf_time_to_usec(const gf_time* t)
{
    return t ? uint64_t(t->sec) * GF_USEC_PER_SEC + t->usec : ~uint64_t(0);
}

int gf_time_from_sec(gf_time* t, uint32_t sec)
{
    if (!t)
        return GF_ERR_INVAL;
    t->sec = sec;
    t->usec = 0;
    return 0;
}

int gf_time_from_usec(gf_time* t, uint64_t usec)
{
    if (!t)
        return GF_ERR_INVAL;
    t->sec = uint32_t(usec / GF_USEC_PER_SEC);
    t->usec = uint32_t(usec % GF_USEC_PER_SEC);
    return 0;
}

int gf_time_decode(int kind, const gf_time* t, gf_tm* out)
{
    if (!t || !out)
        return GF_ERR_INVAL;
    if (kind == 1) {
        out->sec = int32_t(t->usec);
        out->min = int32_t(t->sec);
        return 0;
    }
    if (kind != 0)
        return GF_ERR_UNKNOWN_OP;

    int64_t secs = int64_t(t->sec) + g_tz_adjust.load();
    int64_t days = floor_div(secs, 86400);
    int64_t rem = secs - days * 86400;
    out->hour = int32_t(rem / 3600);
    out->min = int32_t(rem % 3600 / 60);
    out->sec = int32_t(rem % 60);
    out->wday = int32_t(((days + 4) % 7 + 7) % 7); // 1 January 1970 was a Thursday

    int64_t year = 1970;
    while (days < 0) {
        year--;
        days += is_leap(year) ? 366 : 365;
    }
    for (;;) {
        int64_t len = is_leap(year) ? 366 : 365;
        if (days < len)
            break;
        days -= len;
        year++;
    }
    out->year = int32_t(year - 1900);
    out->yday = int32_t(days);
    const uint8_t* months = kMonthDays[is_leap(year) ? 1 : 0];
    int mon = 0;
    while (days >= months[mon]) {
        days -= months[mon];
        mon++;
    }
    out->mon = mon;
    out->mday = int32_t(days) + 1;
    return 0;
}

// Wall-clock and interval time, and the clock behind them. Tests switch the clock to manual mode and
// drive it by hand; timed waits and timers follow the manual clock then.
#pragma once

#include <cstdint>

// A time (seconds since 1970) or an interval; microseconds stay below 1,000,000.
struct gf_time {
    uint32_t sec;
    uint32_t usec;
};
typedef gf_time gf_hp_time;

enum {
    GF_USEC_PER_SEC = 1000000,
};

// Broken-down time of gf_time_decode kind 0; kind 1 fills the first two words with the microseconds
// and the seconds.
struct gf_tm {
    int32_t sec;
    int32_t min;
    int32_t hour;
    int32_t mday; // 1-31
    int32_t mon;  // 0-11
    int32_t year; // since 1900
    int32_t wday; // 0 = Sunday
    int32_t yday; // 0-365
};

int gf_get_utc_time(gf_time* t);
int gf_get_hp_time(gf_hp_time* t);
uint32_t gf_system_uptime_sec();

// Seconds added to UTC for local time; set by ioctl.
void gf_set_tz_adjust(int32_t seconds);
int32_t gf_tz_adjust();
int gf_get_tz_adjust(gf_time* t);

int gf_time_sum(gf_time* result, const gf_time* a, const gf_time* b);
int gf_time_diff(gf_time* result, const gf_time* a, const gf_time* b);
int gf_hp_time_sum(gf_hp_time* result, const gf_hp_time* a, const gf_hp_time* b);
int gf_hp_time_diff(gf_hp_time* result, const gf_hp_time* a, const gf_hp_time* b);
int gf_time_cmp(const gf_time* a, const gf_time* b);
int gf_hp_time_cmp(const gf_hp_time* a, const gf_hp_time* b);

// Conversions to and from seconds or microseconds since 1970 (or of an interval); a null argument
// gives all ones, a null target GF_ERR_INVAL.
uint32_t gf_time_to_sec(const gf_time* t);
uint64_t gf_time_to_usec(const gf_time* t);
int gf_time_from_sec(gf_time* t, uint32_t sec);
int gf_time_from_usec(gf_time* t, uint64_t usec);
inline uint64_t gf_hp_time_to_usec(const gf_hp_time* t) { return gf_time_to_usec(t); }
inline int gf_hp_time_from_usec(gf_hp_time* t, uint64_t usec) { return gf_time_from_usec(t, usec); }

// Kind 0: local broken-down time (seconds plus the time-zone adjustment); kind 1: microseconds and
// seconds; other kinds GF_ERR_UNKNOWN_OP.
int gf_time_decode(int kind, const gf_time* t, gf_tm* out);

// The clock. Ticks are microseconds of a monotonic count.
uint64_t gf_clock_ticks();
uint64_t gf_clock_utc_usec();
uint64_t gf_clock_uptime_usec();
// Manual mode: the clock stands still at the given readings until gf_clock_advance moves it.
void gf_clock_set_manual(uint64_t utc_usec, uint64_t uptime_usec);
void gf_clock_set_real();
bool gf_clock_is_manual();
// Moves the manual clock on, wakes timed waiters and returns once the timers due by the new time
// have run (unless called from a timer callback).
void gf_clock_advance(uint64_t usec);

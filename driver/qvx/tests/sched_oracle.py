#!/usr/bin/python3
"""Oracle of filter schedules: whether a filter is in force at each minute, from python's calendar.

Reads lines "SCHEDULE sh smin sy smday smon swday neg eh emin ey emday emon ewday mapflag maphex" followed
by lines "T local_seconds" and prints, for each T line, "T local_seconds open" with open 0 or 1.
Years count from 2000, months from 0, weekdays from 0 = Sunday; -1 marks an unused start field.
"""
import datetime
import sys

NEG_TIME, NEG_YEAR, NEG_WDAY, NEG_DATE = 0x8000, 0x4000, 0x2000, 0x1000


def is_open(sched, t):
    sh, smin, sy, smd, smon, swd, neg, eh, emin, ey, emd, emon, ewd, mapflag, maphex = sched
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    year, month, mday = d.year - 2000, d.month - 1, d.day
    wday = (d.weekday() + 1) % 7  # python: Monday 0
    result = None

    def decide(ok, bit):
        return (not ok) if neg & bit else ok

    if sy != -1:
        result = decide(sy <= year <= ey, NEG_YEAR)
    if smd != -1 and result is not False:
        ok = smon <= month <= emon and (month != smon or mday >= smd) and (month != emon or mday <= emd)
        result = decide(ok, NEG_DATE)
    if swd != -1 and result is not False:
        result = decide(swd <= wday <= ewd, NEG_WDAY)
    if sh != -1 and result is not False:
        ok = sh <= d.hour <= eh and (d.hour != sh or d.minute >= smin) and (d.hour != eh or d.minute <= emin)
        result = decide(ok, NEG_TIME)
    open_ = result is not False
    if open_ and mapflag:
        m = bytes.fromhex(maphex)
        h = wday * 24 + d.hour
        open_ = bool((m[h // 8] >> (h % 8)) & 1)
    return open_


def main():
    sched = None
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "SCHEDULE":
            sched = [int(x) for x in f[1:14]] + [int(f[14]), f[15]]
            out.append(line.rstrip("\n"))
        elif f[0] == "T":
            out.append("T %s %d" % (f[1], 1 if is_open(sched, int(f[1])) else 0))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

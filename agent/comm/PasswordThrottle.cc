#include "agent/comm/PasswordThrottle.h"

#include <algorithm>

namespace GFAgent {

CPasswordThrottle::Clock::duration CPasswordThrottle::Delay(unsigned failures)
{
    if (failures <= kFreeAttempts)
        return Clock::duration::zero();
    unsigned doublings = std::min(failures - kFreeAttempts - 1, 16u);
    return std::min<Clock::duration>(kFirstDelay * (1u << doublings), kMaxDelay);
}

void CPasswordThrottle::Forget(Clock::time_point now)
{
    // Bounded: peers quiet for a spell are forgotten once many are kept.
    if (m_Peers.size() < 1024)
        return;
    for (auto it = m_Peers.begin(); it != m_Peers.end();)
        it = it->second.pending == 0 && now - it->second.lastFailure >= kQuiet ? m_Peers.erase(it) : std::next(it);
}

CPasswordThrottle::Clock::time_point CPasswordThrottle::Reserve(const std::string& peer, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Forget(now);
    SPeer& p = m_Peers[peer];
    if (p.failed && p.pending == 0 && now - p.lastFailure >= kQuiet)
        p.failures = 0;
    Clock::time_point turn = std::max(now, p.next);
    ++p.pending;
    p.lastTurn = turn;
    // The next turn as though every pending check fails; Record settles it.
    p.next = turn + Delay(p.failures + p.pending);
    return turn;
}

bool CPasswordThrottle::Record(const std::string& peer, bool ok, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    SPeer& p = m_Peers[peer];
    if (p.pending > 0)
        --p.pending;
    bool burst = false;
    if (ok) {
        p.failures = 0;
    } else {
        burst = !p.failed || now - p.lastFailure >= kQuiet;
        if (burst)
            p.failures = 0;
        ++p.failures;
        p.failed = true;
        p.lastFailure = now;
    }
    p.next = now + Delay(p.failures);
    if (p.pending > 0)
        p.next = std::max(p.next, p.lastTurn + Delay(p.failures + p.pending));
    return burst;
}

CPasswordThrottle& CPasswordThrottle::Shared()
{
    static CPasswordThrottle throttle;
    return throttle;
}

}  // namespace GFAgent

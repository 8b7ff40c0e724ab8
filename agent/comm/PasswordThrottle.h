#pragma once
// Wrong harden passwords are slowed down per peer: a few go at once, then each check of a password
// from that peer waits a delay that doubles up to a bound; a quiet spell forgets the peer. Wrong
// passwords that follow one another without such a spell are one burst, and a burst is one event.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace GFAgent {

class CPasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Wrong passwords checked without delay before the delays begin.
    static constexpr unsigned kFreeAttempts = 3;
    static constexpr Clock::duration kFirstDelay = std::chrono::milliseconds(250);
    static constexpr Clock::duration kMaxDelay = std::chrono::milliseconds(2000);
    // A peer with no wrong password for this long starts afresh, and its next one begins a burst.
    static constexpr Clock::duration kQuiet = std::chrono::minutes(5);

    // The delay before the next check of a peer that gave `failures` wrong passwords in a row.
    static Clock::duration Delay(unsigned failures);

    // The time at which a password from `peer` may be checked; the turn is reserved, so that
    // concurrent sessions of one peer wait one after another. Record must follow.
    Clock::time_point Reserve(const std::string& peer, Clock::time_point now);
    // The outcome of a reserved check. True when this wrong password begins a burst.
    bool Record(const std::string& peer, bool ok, Clock::time_point now);

    // The one throttle of the agent's command sessions.
    static CPasswordThrottle& Shared();

private:
    struct SPeer {
        unsigned failures = 0;
        unsigned pending = 0;
        Clock::time_point next{};
        Clock::time_point lastTurn{};  // the latest turn reserved
        Clock::time_point lastFailure{};
        bool failed = false;  // lastFailure is set
    };
    void Forget(Clock::time_point now);

    std::mutex m_Lock;  // guards m_Peers
    std::unordered_map<std::string, SPeer> m_Peers;
};

}  // namespace GFAgent

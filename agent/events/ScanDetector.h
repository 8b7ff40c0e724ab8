#pragma once
// Reconnaissance detection over the module's firewall records: single packets with tell-tale TCP flag
// combinations, and a sequential likelihood-ratio test over fixed time bins for sources that touch
// many addresses or ports. A detection is agent event 7000 + type and, when the manager gave that type
// a duration, a temporary entry in the module's blacklist.
//
// Both families are analysed. An IPv4 source is one peer; an IPv6 source is counted by its /64, as the
// module's per-host limits count it: one host commonly holds a whole /64, and counted by full address
// a sweep that takes a new source address for each port would never look like a scan. The event
// names, and the blacklist takes, the address of a probe, or of a sweep the address that added most
// to it (the newest among equals: of a sweep of one packet per address, the last). While a
// /64 stands reported for a sweep, its addresses are judged one by one: another scanner that shares
// the /64 is named in an event of its own and listed by its own sweep, never swallowed by the first
// report.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/config/DriverInterface.h"
#include "common/qva_log.h"
#include "gfrpc/secconfig.h"

namespace QvaCore {
class CSettings;
}

namespace GFAgent {

class CScanDetector {
public:
    // Settings-file group "Analysis".
    struct Settings {
        double prY0H0 = 0.8;
        double prY0H1 = 0.2;
        uint32_t retentionMs = 300000;
        uint32_t binMs = 10000;
        double ipsPerPort = 3;
        double portsPerIp = 3;
        double portsPerIpFlagNow = 64;
        double ratioFloor = 0.01;
        double ratioCeiling = 99;
        std::set<uint8_t> ignoreTcpFlags;
        // Reads the group; "IgnoreTcpFlags" is split at ",", ";", blank and tab.
        static Settings Read(const QvaCore::CSettings* settings);
        static std::set<uint8_t> ParseIgnoreTcpFlags(const std::string& text);
    };
    // What a detection does outside: the module blacklist of an address given as text, IPv4 or IPv6
    // (false when it failed; skipped set for the host's own or loopback addresses), and the early
    // heartbeat.
    struct Hooks {
        std::function<bool(const std::string& text, uint32_t seconds, bool& skipped)> blacklist;
        std::function<void()> heartbeat;
        std::function<uint32_t()> clock;  // ms tick; SystemTickCount when empty
    };

    // Bounds that keep spoofed sources from growing the state without end (oldest out). A full bin
    // makes room for each new source: of its kBinEvictWindow oldest sources, the one that touched the
    // fewest addresses and ports leaves (the oldest among equals), so a flood of single packets from
    // spoofed sources cannot keep a real scanner that comes later from being judged.
    static constexpr size_t kMaxCandidates = 4096;
    static constexpr size_t kMaxKnown = 4096;
    static constexpr size_t kMaxBinSources = 16384;
    static constexpr size_t kBinEvictWindow = 64;
    static constexpr size_t kSweepers = 8;

    // Probe events of all types together written in one minute; the sources past it are still
    // blacklisted, and each type's dropped events are told in one summary when the minute ends:
    // "7000+type|*|text|0|0|dropped". Random forged sources cannot turn the event log over.
    //
    // A source costs nothing to forge, but the packets that make an event do. An event past the
    // budget that more than one packet made (a sweep's addresses and ports, the probes of a source
    // that goes on) is not dropped at once: the kProbeEventsHeld such events with the most packets
    // behind them (the oldest among equals) are the first of the next minute. So forged one-packet
    // sources, however many, only delay a scanner's event to the minute's end, a swarm must send
    // more packets from each source than the scanner did to hide it, and the next minute keeps
    // room for new sources. A source whose event was dropped is told when more of its packets come.
    static constexpr unsigned kProbeEventsPerMinute = 10;
    static constexpr unsigned kProbeEventsHeld = 5;
    static constexpr uint32_t kProbeEventWindowMs = 60000;

    // Every source the module listed reaches the manager: one whose event the budget dropped is named
    // in its type's summary of the minute, "7001|*|Host or Port Scan|0|0|dropped|listed", where
    // listed is "address/seconds@time" for each (the entry's time and the UTC second it was listed,
    // blank-separated). A summary whose names do not fit goes on in up to kSummaryLines lines of the
    // type (their dropped count 0), each at most kSummaryNameBytes of names; the names past those
    // lines are the first of the next minute's summary of the type (a minute that dropped nothing
    // of the type says 0 dropped), so a flood's names are told over the minutes that follow. Each
    // type keeps kListedKept sources to name; those past it are counted in a last "+N" and never
    // named. Ranked first, whether told one by one or named: sources that completed a TCP handshake
    // with this host (the module says so), which a forged address cannot; then the packets behind
    // the detection; then the oldest.
    static constexpr unsigned kSummaryLines = 3;
    static constexpr size_t kSummaryNameBytes = 1800;
    static constexpr size_t kListedKept = 512;
    static constexpr uint64_t kProvenRank = uint64_t(1) << 32;

    CScanDetector(const Settings& settings, Hooks hooks);

    // The manager's settings: monitored destinations (null: all), ignored sources, probe types.
    void Configure(std::unique_ptr<IpSpaceList> monitored, std::unique_ptr<IpSpaceList> ignored,
                   const GFRpc::CProbeConfigurations& probes);
    // The bin clock starts now.
    void Start();

    bool AnalyzeLogEntry(const qva_log_entry_s* record);
    bool CacheMaintenance();
    // The agent stops: the events held for the next minute and the listed sources not yet named are
    // written now, in as many summary lines as they take, not lost with the process.
    void Flush();

    double NormalFactor() const { return m_NormalFactor; }
    double ScanFactor() const { return m_ScanFactor; }
    // Test views; an IPv6 source names its /64.
    size_t CandidateCount() const;
    bool CandidateRatio(uint32_t source, uint8_t protocol, double& ratio) const;
    bool CandidateRatio(const std::string& source, uint8_t protocol, double& ratio) const;
    size_t KnownCount() const;
    size_t BinSources() const;
    // Sources that left a full bin to make room, since construction.
    uint64_t BinEvictions() const;

    static constexpr const char* s_Trace = "Scan";

private:
    // An address in IPv6 form; IPv4 as ::ffff:a.b.c.d.
    using Address = std::array<uint8_t, 16>;
    // A peer (an IPv4 address or an IPv6 /64) with a protocol or a probe type.
    using Key = std::pair<Address, uint8_t>;
    // An address a peer's packets came from (an IPv6 /64 may hold many), with how many of its packets
    // touched an address or port new to the sets, and when it was last seen.
    struct Sweeper {
        Address address{};
        uint32_t added = 0;
        uint64_t seen = 0;
        bool operator<(const Sweeper& other) const
        {
            return std::tie(added, seen) < std::tie(other.added, other.seen);
        }
    };
    struct Sets {
        std::set<Address> addresses;
        std::set<uint16_t> ports;
        // At most kSweepers; a new address takes the place of the one that added least (the oldest
        // among equals).
        std::vector<Sweeper> sweepers;
        bool proven = false;  // a packet of it came from a peer that completed a handshake
        void Credit(const Address& source, uint32_t added, uint64_t seen);
        // The address a report names: the one that added most to the sweep, the newest among equals.
        // Another host of a /64 that sends a packet after a scanner's sweep does not take its name.
        Address Named() const;
    };
    struct Candidate {
        Sets sets;
        double ratio = 0;
        uint64_t order = 0;
    };
    struct Known {
        uint32_t expiry = 0;
        uint64_t order = 0;
        bool listed = false;  // the module took the source on its blacklist
        bool told = false;    // its event was written or waits to be
        bool proven = false;  // its packets came from a peer that completed a handshake
        uint64_t evidence = 0;  // the packets behind its reports
    };
    static Address V4(uint32_t ip);
    // The peer an address counts for: itself (IPv4) or its /64 (IPv6).
    static Address Peer(const Address& address);
    static std::string Text(const Address& address);
    uint32_t Now() const;
    void HandleTerminatedFlow(const Address& destination, const Address& source, uint16_t port, uint8_t protocol,
                              bool proven);
    void AnalyzeTerminatedFlow(const Key& key, const Sets& sets);
    // One step; false when the candidate left (reported or forgotten).
    bool UpdateLikelihoodRatio(const Key& key, Candidate& candidate, bool scanLike);
    // A detection of `type` for `peer` (the source's peer, or for a sweep the key it was judged by),
    // named by `source`.
    // `evidence`: the packets behind the event (a probe's one, a sweep's addresses and ports).
    // `proven`: the source completed a handshake with this host.
    bool WriteProbeEvent(int type, const Address& source, const Address& peer, uint8_t protocol,
                         const std::string& extra, uint64_t evidence, bool proven);
    // Whether (peer, type) is known and its time not over. Called with m_KnownCS held.
    bool KnownLocked(const Address& peer, uint8_t type, uint32_t now) const;
    // What a flow of `source` is judged by: its peer, or itself while its /64 stands reported for a
    // sweep.
    Address SweepKey(const Address& source, uint32_t now) const;
    // An event to write when the minute's budget allows.
    struct PendingEvent {
        Key key;
        int type = 0;
        uint64_t evidence = 0;  // its rank: the packets behind it, above them kProvenRank when proven
        uint64_t order = 0;
        std::string line;
        bool heartbeat = false;
        std::string source;   // the address named
        uint32_t listed = 0;  // the seconds of its blacklist entry; 0 when not listed
        int64_t at = 0;       // the UTC second it was listed
    };
    // Writes a probe event now, holds it for the next minute, or counts it as dropped; ends a
    // minute that is over first, writing its summaries and the events held for the next.
    // False when it was dropped.
    bool EmitProbeEvent(PendingEvent event, uint32_t now);
    // The event of `key` was dropped: told again when more packets come.
    void ForgetTold(const Key& key);
    // An event dropped: a listed source is kept to be named in its type's summary. Called with
    // m_EventCS held.
    void KeepListed(const PendingEvent& event);
    // The summary lines of one type: `listed` ranked, the names that fit taken out of it (the rest
    // wait for the next minute), `unkept` counted.
    static std::vector<std::string> SummaryLines(int type, uint64_t dropped, std::vector<PendingEvent>& listed,
                                                 uint64_t unkept);
    // Another packet of a reported source: an event of it that waits ranks higher.
    void AddEvidence(const Key& key, uint64_t evidence);
    void EndEventWindow(uint32_t now, bool force);
    void WriteEvent(const PendingEvent& event);
    bool TypeEnabled(int type) const;

    Settings m_Settings;
    Hooks m_Hooks;
    double m_NormalFactor;
    double m_ScanFactor;

    mutable std::mutex m_SettingsCS;
    uint32_t m_Enabled = 0;
    uint32_t m_Heartbeat = 0;
    uint32_t m_Duration[5] = {};
    mutable std::mutex m_ListCS;
    std::unique_ptr<IpSpaceList> m_pMonitored;
    std::unique_ptr<IpSpaceList> m_pIgnored;

    mutable std::mutex m_BinCS;
    std::map<Key, Sets> m_Bin;
    std::deque<Key> m_BinOrder;  // the bin's sources, oldest first
    uint64_t m_BinEvictions = 0;
    uint64_t m_BinEvictionsReported = 0;
    uint64_t m_FlowSeq = 0;
    uint32_t m_BinStart = 0;

    mutable std::mutex m_CandidateCS;
    std::map<Key, Candidate> m_Candidates;
    uint64_t m_Order = 0;

    std::mutex m_EventCS;  // guards the event budget below
    uint32_t m_EventWindowStart = 0;
    bool m_EventWindowOpen = false;
    unsigned m_EventsWritten = 0;
    uint64_t m_EventsDropped[5] = {};
    std::vector<PendingEvent> m_Pending;  // at most kProbeEventsHeld
    std::vector<PendingEvent> m_Listed[5];  // dropped and listed, not named yet: at most kListedKept a type
    uint64_t m_ListedUnkept[5] = {};        // listed sources past kListedKept, this minute
    uint64_t m_PendingOrder = 0;

    mutable std::mutex m_KnownCS;
    // (peer, type); for a sweep reported by an IPv6 /64 also (the address it named, 1).
    std::map<Key, Known> m_Known;
};

}  // namespace GFAgent

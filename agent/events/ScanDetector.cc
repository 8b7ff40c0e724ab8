#include "agent/events/ScanDetector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "agent/events/LoggerThread.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

double ReadReal(const QvaCore::CSettings* s, const char* key, double fallback)
{
    std::string text;
    if (!s || !s->Read(std::string("Analysis/") + key, &text))
        return fallback;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    return end != text.c_str() ? v : fallback;
}

uint32_t ReadMs(const QvaCore::CSettings* s, const char* key, uint32_t fallback)
{
    long long v = s ? s->ReadLong(std::string("Analysis/") + key, fallback) : fallback;
    return v < 0 ? fallback : uint32_t(v > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : v);
}

template <class Map>
void DropOldest(Map& map, size_t limit)
{
    while (map.size() > limit) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (it->second.order < oldest->second.order)
                oldest = it;
        map.erase(oldest);
    }
}

// The order sources are told and named in: proven peers, then the packets behind them, then the
// oldest.
template <class Event>
bool RanksAbove(const Event& a, const Event& b)
{
    return a.evidence != b.evidence ? a.evidence > b.evidence : a.order < b.order;
}

} // namespace

std::set<uint8_t> CScanDetector::Settings::ParseIgnoreTcpFlags(const std::string& text)
{
    std::set<uint8_t> flags;
    size_t at = text.find_first_not_of(",; \t");
    while (at != std::string::npos) {
        size_t end = text.find_first_of(",; \t", at);
        std::string token = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? end : text.find_first_not_of(",; \t", end);
        char* stop = nullptr;
        errno = 0;
        long v = std::strtol(token.c_str(), &stop, 0);
        if (stop == token.c_str() || *stop != '\0' || errno == ERANGE)
            continue;
        if (v < 0 || v > 255) {
            QvaCore::LogWarning("IgnoreTcpFlags value %ld is out of range - ignoring it.", v);
            continue;
        }
        flags.insert(uint8_t(v));
    }
    return flags;
}

CScanDetector::Settings CScanDetector::Settings::Read(const QvaCore::CSettings* s)
{
    Settings r;
    r.prY0H0 = ReadReal(s, "ScanPrY0H0", r.prY0H0);
    r.prY0H1 = ReadReal(s, "ScanPrY0H1", r.prY0H1);
    r.retentionMs = ReadMs(s, "ScanningIpsRetentionMsec", r.retentionMs);
    r.binMs = ReadMs(s, "ScanTimeBinMillisec", r.binMs);
    r.ipsPerPort = ReadReal(s, "ScanIpsPerPort", r.ipsPerPort);
    r.portsPerIp = ReadReal(s, "ScanPortsPerIp", r.portsPerIp);
    r.portsPerIpFlagNow = ReadReal(s, "ScanPortsPerIpFlagNow", r.portsPerIpFlagNow);
    r.ratioFloor = ReadReal(s, "ScanLikelihoodRatioFloor", r.ratioFloor);
    r.ratioCeiling = ReadReal(s, "ScanLikelihoodRatioCeiling", r.ratioCeiling);
    std::string flags;
    if (s && s->Read("Analysis/IgnoreTcpFlags", &flags))
        r.ignoreTcpFlags = ParseIgnoreTcpFlags(flags);
    return r;
}

CScanDetector::CScanDetector(const Settings& settings, Hooks hooks) : m_Settings(settings), m_Hooks(std::move(hooks))
{
    // Probabilities of 1 (or 0) would divide by zero: such a setting leaves the factor at 1.
    m_NormalFactor = m_Settings.prY0H0 != 0 ? m_Settings.prY0H1 / m_Settings.prY0H0 : 1;
    m_ScanFactor = m_Settings.prY0H0 != 1 ? (1 - m_Settings.prY0H1) / (1 - m_Settings.prY0H0) : 1;
    m_BinStart = Now();
}

uint32_t CScanDetector::Now() const
{
    return m_Hooks.clock ? m_Hooks.clock() : QvaCore::SystemTickCount();
}

void CScanDetector::Start()
{
    std::lock_guard<std::mutex> lock(m_BinCS);
    m_BinStart = Now();
}

void CScanDetector::Configure(std::unique_ptr<IpSpaceList> monitored, std::unique_ptr<IpSpaceList> ignored,
                              const GFRpc::CProbeConfigurations& probes)
{
    {
        std::lock_guard<std::mutex> lock(m_ListCS);
        m_pMonitored = std::move(monitored);
        m_pIgnored = std::move(ignored);
    }
    std::lock_guard<std::mutex> lock(m_SettingsCS);
    m_Enabled = m_Heartbeat = 0;
    for (uint32_t& d : m_Duration)
        d = 0;
    for (const auto& p : probes.items) {
        if (!p || p->type < 0 || p->type > 4)
            continue;
        m_Enabled |= 1u << p->type;
        if (p->heartbeatNow)
            m_Heartbeat |= 1u << p->type;
        m_Duration[p->type] = p->blacklistSeconds > 0 ? uint32_t(p->blacklistSeconds) : 0;
    }
}

bool CScanDetector::TypeEnabled(int type) const
{
    std::lock_guard<std::mutex> lock(m_SettingsCS);
    return m_Enabled & (1u << type);
}

bool CScanDetector::AnalyzeLogEntry(const qva_log_entry_s* rec)
{
    QvaCore::LogTrace(s_Trace, "CLogMpnpThread::AnalyzeLogEntry()");
    const uint8_t* b = qva_log_bytes(rec);
    int16_t code = int16_t(rec->status.get());
    uint32_t flags = rec->flags;
    if (code < 0 || (flags & QVA_LF_DIRECTION) || !CLoggerThread::HasPorts(rec))
        return true;
    uint16_t sport = qv::load_be16(b + QVA_LOG_OFF_L4_SPORT);
    uint16_t dport = qv::load_be16(b + QVA_LOG_OFF_L4_DPORT);
    if (dport == 0)
        return true;
    bool v4 = flags & QVA_LF_IPV4;
    uint32_t src4 = v4 ? qv::load_be32(b + QVA_LOG_OFF_IP4_SRC) : 0;
    uint32_t dst4 = v4 ? qv::load_be32(b + QVA_LOG_OFF_IP4_DST) : 0;
    if (v4 && src4 == 0 && dst4 == 0)
        return true;
    Address src = V4(src4), dst = V4(dst4);
    if (!v4) {
        bool zero = true;
        for (int i = 124; i < 156 && zero; ++i)
            zero = b[i] == 0;
        if (zero)
            return true;
        std::copy(b + 124, b + 140, src.begin());
        std::copy(b + 140, b + 156, dst.begin());
    }
    {
        std::lock_guard<std::mutex> lock(m_SettingsCS);
        if (m_Enabled == 0)
            return true;
    }
    if (v4) {
        std::lock_guard<std::mutex> lock(m_ListCS);
        if (CLoggerThread::HostIsInList(src4, m_pIgnored.get()))
            return true;
        if (m_pMonitored && !CLoggerThread::HostIsInList(dst4, m_pMonitored.get()))
            return true;
    }
    if (code == 10000)
        return true;
    uint8_t proto = CLoggerThread::Protocol(rec);
    const bool proven = flags & QVA_LF_PROVEN;
    if (proto == 6 && code != 10001) {
        uint8_t tcp = b[QVA_LOG_OFF_TCP_FLAGS];
        // IPv6 has no don't-fragment bit: a packet without flags is a null scan there.
        bool df = v4 && (qv::load_be16(b + QVA_LOG_OFF_IP4_FRAG) & 0x4000);
        int type = -1;
        if (tcp == 0x2B || (tcp == 0 && df))
            type = 0;
        else if (tcp == 0x29 || tcp == 0xFF)
            type = 4;
        else if ((tcp & 0x03) == 0x03)
            type = 3;
        else if (tcp == 0)
            type = 2;
        else if (m_Settings.ignoreTcpFlags.count(tcp)) {
            QvaCore::LogTrace(s_Trace, "Ignoring packet with TCP flags of 0x%X.", unsigned(tcp));
            return true;
        }
        if (type >= 0 && WriteProbeEvent(type, src, Peer(src), 6, {}, 1, proven))
            return true;
    }
    int action = rec->action.get() & ~0x80;
    if (action == 6 || code == 139)
        return true;
    if (flags & 0x80) {
        QvaCore::LogTrace(s_Trace, "Ignoring packet with bSrcIPInHistoryList set.");
        return true;
    }
    HandleTerminatedFlow(dst, src, dport, proto, proven);
    (void)sport;
    return true;
}

CScanDetector::Address CScanDetector::V4(uint32_t ip)
{
    Address a{};
    a[10] = a[11] = 0xFF;
    qv::store_be32(a.data() + 12, ip);
    return a;
}

CScanDetector::Address CScanDetector::Peer(const Address& address)
{
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped, kMapped + 12, address.begin()))
        return address;
    Address prefix{};
    std::copy(address.begin(), address.begin() + 8, prefix.begin());
    return prefix;
}

std::string CScanDetector::Text(const Address& address)
{
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = "";
    if (std::equal(kMapped, kMapped + 12, address.begin()))
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

void CScanDetector::HandleTerminatedFlow(const Address& destination, const Address& source, uint16_t port,
                                         uint8_t protocol, bool proven)
{
    Address judged = SweepKey(source, Now());
    std::lock_guard<std::mutex> lock(m_BinCS);
    Key key{judged, protocol};
    auto it = m_Bin.find(key);
    if (it == m_Bin.end()) {
        if (m_Bin.size() >= kMaxBinSources && !m_BinOrder.empty()) {
            // Least likely to be a scanner: the fewest addresses and ports among the oldest sources.
            size_t window = std::min(kBinEvictWindow, m_BinOrder.size()), pick = 0, least = SIZE_MAX;
            for (size_t i = 0; i < window; ++i) {
                const Sets& sets = m_Bin.find(m_BinOrder[i])->second;
                size_t touched = sets.addresses.size() + sets.ports.size();
                if (touched < least) {
                    least = touched;
                    pick = i;
                }
            }
            m_Bin.erase(m_BinOrder[pick]);
            m_BinOrder.erase(m_BinOrder.begin() + std::ptrdiff_t(pick));
            ++m_BinEvictions;
        }
        it = m_Bin.emplace(key, Sets{}).first;
        m_BinOrder.push_back(key);
    }
    bool added = it->second.addresses.insert(destination).second;
    added = it->second.ports.insert(port).second || added;
    it->second.Credit(source, added ? 1 : 0, ++m_FlowSeq);
    it->second.proven = it->second.proven || proven;
    QvaCore::LogTrace(s_Trace, "Source IP %s protocol %d has visited %llu unique IPs and %llu unique ports.",
                      Text(key.first).c_str(), int(protocol), (unsigned long long)it->second.addresses.size(),
                      (unsigned long long)it->second.ports.size());
}

bool CScanDetector::CacheMaintenance()
{
    uint32_t now = Now();
    {
        std::lock_guard<std::mutex> bin(m_BinCS);
        if (uint32_t(now - m_BinStart) > m_Settings.binMs) {
            std::map<Key, Sets> closed;
            closed.swap(m_Bin);
            m_BinOrder.clear();
            if (m_BinEvictions != m_BinEvictionsReported) {
                QvaCore::LogTrace(s_Trace, "The time bin was full: %llu sources left it to make room for newer ones.",
                                  (unsigned long long)(m_BinEvictions - m_BinEvictionsReported));
                m_BinEvictionsReported = m_BinEvictions;
            }
            std::lock_guard<std::mutex> cand(m_CandidateCS);
            if (closed.empty() || TypeEnabled(1)) {
                // Every candidate that the bin did not see takes a normal-bin step, whether the bin
                // was quiet or busy with other sources: a source that stopped is forgotten.
                for (auto it = m_Candidates.begin(); it != m_Candidates.end();) {
                    auto next = std::next(it);
                    if (!closed.count(it->first))
                        UpdateLikelihoodRatio(it->first, it->second, false);
                    it = next;
                }
            }
            for (const auto& [key, sets] : closed)
                AnalyzeTerminatedFlow(key, sets);
            DropOldest(m_Candidates, kMaxCandidates);
            m_BinStart = now;
        }
    }
    EndEventWindow(now, false);
    std::lock_guard<std::mutex> known(m_KnownCS);
    for (auto it = m_Known.begin(); it != m_Known.end();) {
        if (int32_t(it->second.expiry - now) <= 0) {
            QvaCore::LogTrace(s_Trace, "Removing IP %s from list of known probing/attacking hosts for attack %.64s.",
                              Text(it->first.first).c_str(),
                              GFRpc::CProbeConfiguration::toString(int32_t(it->first.second)));
            it = m_Known.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Called with the candidates held.
void CScanDetector::AnalyzeTerminatedFlow(const Key& key, const Sets& sets)
{
    if (!TypeEnabled(1)) {
        m_Candidates.clear();
        return;
    }
    double a = double(sets.addresses.size()), p = double(sets.ports.size());
    if (a == 0 || p == 0)
        return;
    bool scanLike = p / a > m_Settings.portsPerIp || a / p > m_Settings.ipsPerPort;
    bool known;
    {
        std::lock_guard<std::mutex> lock(m_KnownCS);
        known = KnownLocked(key.first, 1, Now());
    }
    if (known) {
        // Reported already. A sweep of a source the module listed reaches us only when its entry is
        // gone (a full blacklist made room with it): it goes back on, as after a probe, without a
        // second event.
        if (scanLike)
            WriteProbeEvent(1, sets.Named(), key.first, key.second, {}, sets.addresses.size() + sets.ports.size(),
                            sets.proven);
        return;
    }
    if (p / a > m_Settings.portsPerIpFlagNow) {
        char extra[64];
        std::snprintf(extra, sizeof extra, "%llu|%llu", (unsigned long long)sets.addresses.size(),
                      (unsigned long long)sets.ports.size());
        WriteProbeEvent(1, sets.Named(), key.first, key.second, extra, sets.addresses.size() + sets.ports.size(),
                        sets.proven);
        m_Candidates.erase(key);
        return;
    }
    auto it = m_Candidates.find(key);
    if (it != m_Candidates.end()) {
        it->second.sets.addresses.insert(sets.addresses.begin(), sets.addresses.end());
        it->second.sets.ports.insert(sets.ports.begin(), sets.ports.end());
        for (const Sweeper& sweeper : sets.sweepers)
            it->second.sets.Credit(sweeper.address, sweeper.added, sweeper.seen);
        it->second.sets.proven = it->second.sets.proven || sets.proven;
        UpdateLikelihoodRatio(key, it->second, scanLike);
    } else if (scanLike) {
        Candidate c;
        c.sets = sets;
        c.ratio = m_ScanFactor;
        c.order = ++m_Order;
        m_Candidates.emplace(key, std::move(c));
    }
}

bool CScanDetector::UpdateLikelihoodRatio(const Key& key, Candidate& c, bool scanLike)
{
    int proto = int(key.second);
    c.ratio *= scanLike ? m_ScanFactor : m_NormalFactor;
    QvaCore::LogTrace(s_Trace, "Likelihood ratio for IP %s protocol %d is currently %f", Text(key.first).c_str(), proto,
                      c.ratio);
    if (c.ratio > m_Settings.ratioCeiling) {
        char extra[64];
        std::snprintf(extra, sizeof extra, "%llu|%llu", (unsigned long long)c.sets.addresses.size(),
                      (unsigned long long)c.sets.ports.size());
        Key gone = key;  // the key may live in the entry that leaves
        WriteProbeEvent(1, c.sets.Named(), key.first, uint8_t(proto), extra,
                        c.sets.addresses.size() + c.sets.ports.size(), c.sets.proven);
        m_Candidates.erase(gone);
        return false;
    }
    if (c.ratio < m_Settings.ratioFloor) {
        QvaCore::LogTrace(s_Trace, "Removed IP %s protocol %d from consideration as a host/port scanner",
                          Text(key.first).c_str(), proto);
        Key gone = key;
        m_Candidates.erase(gone);
        return false;
    }
    return true;
}

void CScanDetector::Sets::Credit(const Address& source, uint32_t added, uint64_t seen)
{
    for (Sweeper& sweeper : sweepers) {
        if (sweeper.address == source) {
            sweeper.added += added;
            sweeper.seen = std::max(sweeper.seen, seen);
            return;
        }
    }
    if (sweepers.size() < kSweepers) {
        sweepers.push_back(Sweeper{source, added, seen});
        return;
    }
    Sweeper candidate{source, added, seen};
    Sweeper& out = *std::min_element(sweepers.begin(), sweepers.end());
    if (out < candidate)
        out = candidate;
}

CScanDetector::Address CScanDetector::Sets::Named() const
{
    auto most = std::max_element(sweepers.begin(), sweepers.end());
    return most == sweepers.end() ? Address{} : most->address;
}

bool CScanDetector::KnownLocked(const Address& peer, uint8_t type, uint32_t now) const
{
    auto it = m_Known.find(Key{peer, type});
    return it != m_Known.end() && int32_t(it->second.expiry - now) > 0;
}

CScanDetector::Address CScanDetector::SweepKey(const Address& source, uint32_t now) const
{
    Address peer = Peer(source);
    if (peer == source)
        return peer;
    std::lock_guard<std::mutex> lock(m_KnownCS);
    return KnownLocked(peer, 1, now) ? source : peer;
}

bool CScanDetector::WriteProbeEvent(int type, const Address& source, const Address& peer, uint8_t protocol,
                                    const std::string& extra, uint64_t evidence, bool proven)
{
    uint32_t duration;
    bool heartbeat;
    {
        std::lock_guard<std::mutex> lock(m_SettingsCS);
        if (!(m_Enabled & (1u << type)))
            return false;
        duration = m_Duration[type];
        heartbeat = m_Heartbeat & (1u << type);
    }
    uint32_t now = Now();
    std::string dotted = Text(source);
    uint64_t ms = duration > 0 ? uint64_t(duration) * 1000 : m_Settings.retentionMs;
    if (ms > 0x7FFFFFFF)
        ms = 0x7FFFFFFF;  // the expiry compares as a signed 32-bit difference
    Key key{peer, uint8_t(type)};
    // A sweep reported by a /64 names one of its addresses: that address stands reported too, so that
    // its own later sweeps, judged by address while the /64's report lasts, are the same report.
    Key named{source, uint8_t(type)};
    bool byPrefix = type == 1 && peer != source;
    bool again = false, repeat = false, retell = false;
    {
        std::lock_guard<std::mutex> lock(m_KnownCS);
        auto known = [&](int t) {
            auto it = m_Known.find(Key{key.first, uint8_t(t)});
            if (it == m_Known.end() || int32_t(it->second.expiry - now) <= 0)
                return static_cast<Known*>(nullptr);
            key = it->first;
            return &it->second;
        };
        Known* k = known(type);
        if (!k && (type == 2 || type == 4))
            k = known(0);
        if (k) {
            // Reported already, and no second event. A probe of a source the module listed reaches us
            // only when its entry is gone (a full blacklist made room with it): it goes back on. A
            // probe from an address of a reported /64 goes on the blacklist whatever became of the
            // address the report named (the host's own or a neighbour's, forged; refused; a type that
            // lists nobody): each host of a /64 is listed by its own probes.
            if (duration == 0 || (!k->listed && peer == source))
                repeat = true;
            else
                again = true;
            // A source whose event the budget dropped is told when more packets come from it: a
            // forged source sends one.
            k->evidence += evidence;
            k->proven = k->proven || proven;
            retell = !k->told && (k->evidence > 1 || k->proven);
            k->told = k->told || retell;
            evidence = k->evidence;
            proven = k->proven;
        } else {
            m_Known[key] = Known{uint32_t(now + ms), ++m_Order, false, true, proven, evidence};
            if (byPrefix)
                m_Known[named] = Known{uint32_t(now + ms), ++m_Order, false, true, proven, evidence};
            DropOldest(m_Known, kMaxKnown);
        }
    }
    if (repeat && !retell) {
        AddEvidence(key, evidence);
        return true;
    }
    uint32_t reported = 0;
    if (duration > 0 && !repeat) {
        bool skipped = false;
        bool ok = m_Hooks.blacklist ? m_Hooks.blacklist(dotted, duration, skipped) : false;
        if (ok && !skipped)
            reported = duration;
        // The event tells what the module did: listed for the duration, or 0 when it could not.
        std::lock_guard<std::mutex> lock(m_KnownCS);
        for (const Key* k : {&key, byPrefix ? &named : nullptr}) {
            auto it = k ? m_Known.find(*k) : m_Known.end();
            if (it == m_Known.end())
                continue;
            it->second.listed = reported != 0;
            if (again && reported)
                it->second.expiry = uint32_t(now + ms);
        }
    }
    if (again && !retell) {
        AddEvidence(key, evidence);
        return true;
    }
    char text[2200];
    std::snprintf(text, sizeof text, "%d|%.64s|%s|%d|%d", 7000 + type, dotted.c_str(),
                  GFRpc::CProbeConfiguration::toString(type), int(protocol), int(reported));
    PendingEvent event;
    event.key = key;
    event.type = type;
    event.evidence = evidence + (proven ? kProvenRank : 0);
    event.line = text;
    event.source = dotted;
    event.listed = reported;
    event.at = int64_t(time(nullptr));
    if (!extra.empty())
        event.line += "|" + extra;
    event.heartbeat = heartbeat;
    if (!EmitProbeEvent(std::move(event), now)) {
        ForgetTold(key);
        if (byPrefix)
            ForgetTold(named);
    }
    return true;
}

void CScanDetector::WriteEvent(const PendingEvent& event)
{
    QvaCore::LogInfo("%.2048s", event.line.c_str());
    if (event.heartbeat && m_Hooks.heartbeat)
        m_Hooks.heartbeat();
}

bool CScanDetector::EmitProbeEvent(PendingEvent event, uint32_t now)
{
    EndEventWindow(now, false);
    Key evicted;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(m_EventCS);
        if (!m_EventWindowOpen) {
            m_EventWindowOpen = true;
            m_EventWindowStart = now;
        }
        if (m_EventsWritten >= kProbeEventsPerMinute) {
            event.order = ++m_PendingOrder;
            // One packet is what a forged source costs: such an event waits for nobody.
            if (event.evidence <= 1) {
                ++m_EventsDropped[event.type];
                KeepListed(event);
                return false;
            }
            if (m_Pending.size() < kProbeEventsHeld) {
                m_Pending.push_back(std::move(event));
                return true;
            }
            // The waiting event with the fewest packets behind it, the newest among equals, leaves.
            auto least = std::min_element(m_Pending.begin(), m_Pending.end(), [](const auto& a, const auto& b) {
                return a.evidence != b.evidence ? a.evidence < b.evidence : a.order > b.order;
            });
            if (least->evidence >= event.evidence) {
                ++m_EventsDropped[event.type];
                KeepListed(event);
                return false;
            }
            ++m_EventsDropped[least->type];
            KeepListed(*least);
            evicted = least->key;
            *least = std::move(event);
        } else {
            ++m_EventsWritten;
            write = true;
        }
    }
    if (write)
        WriteEvent(event);
    else
        ForgetTold(evicted);
    return true;
}

void CScanDetector::KeepListed(const PendingEvent& event)
{
    if (event.listed == 0)
        return;
    std::vector<PendingEvent>& kept = m_Listed[event.type];
    for (PendingEvent& name : kept) {
        if (name.source == event.source) {
            // Listed again before it was named (it probed on): one name, its latest time.
            name.evidence = std::max(name.evidence, event.evidence);
            name.listed = event.listed;
            name.at = std::max(name.at, event.at);
            return;
        }
    }
    if (kept.size() < kListedKept) {
        kept.push_back(event);
        kept.back().line.clear();
        return;
    }
    // The one ranked last leaves: the fewest packets, the newest among equals.
    auto least = std::max_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return RanksAbove(a, b); });
    ++m_ListedUnkept[event.type];
    if (!RanksAbove(event, *least))
        return;
    *least = event;
    least->line.clear();
}

std::vector<std::string> CScanDetector::SummaryLines(int type, uint64_t dropped, std::vector<PendingEvent>& listed,
                                                     uint64_t unkept)
{
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return RanksAbove(a, b); });
    const char* text = GFRpc::CProbeConfiguration::toString(type);
    std::vector<std::string> lines;
    std::string names;
    size_t next = 0;
    auto line = [&](uint64_t count) {
        char head[128];
        std::snprintf(head, sizeof head, "%d|*|%s|0|0|%llu", 7000 + type, text, (unsigned long long)count);
        return std::string(head) + (names.empty() ? "" : "|" + names);
    };
    while (lines.size() < kSummaryLines) {
        names.clear();
        for (; next < listed.size(); ++next) {
            char name[128];
            std::snprintf(name, sizeof name, "%s/%u@%lld", listed[next].source.c_str(), unsigned(listed[next].listed),
                          (long long)listed[next].at);
            if (!names.empty() && names.size() + 1 + std::strlen(name) > kSummaryNameBytes)
                break;
            names += (names.empty() ? "" : " ") + std::string(name);
        }
        const bool last = next == listed.size() || lines.size() + 1 == kSummaryLines;
        if (last && unkept != 0)
            names += (names.empty() ? "+" : " +") + std::to_string(unkept);
        lines.push_back(line(lines.empty() ? dropped : 0));
        if (last)
            break;
    }
    // Those not named wait for the next minute's lines.
    listed.erase(listed.begin(), listed.begin() + std::ptrdiff_t(next));
    return lines;
}

void CScanDetector::ForgetTold(const Key& key)
{
    std::lock_guard<std::mutex> lock(m_KnownCS);
    auto it = m_Known.find(key);
    if (it != m_Known.end())
        it->second.told = false;
}

void CScanDetector::AddEvidence(const Key& key, uint64_t evidence)
{
    std::lock_guard<std::mutex> lock(m_EventCS);
    for (PendingEvent& event : m_Pending)
        if (event.key == key)
            event.evidence += evidence;
}

void CScanDetector::EndEventWindow(uint32_t now, bool force)
{
    uint64_t dropped[5] = {}, unkept[5] = {};
    std::vector<PendingEvent> held, listed[5];
    {
        std::lock_guard<std::mutex> lock(m_EventCS);
        if (!m_EventWindowOpen || (!force && uint32_t(now - m_EventWindowStart) < kProbeEventWindowMs))
            return;
        m_EventWindowOpen = false;
        m_EventsWritten = 0;
        std::copy(std::begin(m_EventsDropped), std::end(m_EventsDropped), std::begin(dropped));
        std::fill(std::begin(m_EventsDropped), std::end(m_EventsDropped), 0);
        std::copy(std::begin(m_ListedUnkept), std::end(m_ListedUnkept), std::begin(unkept));
        std::fill(std::begin(m_ListedUnkept), std::end(m_ListedUnkept), 0);
        for (int type = 0; type < 5; ++type)
            listed[type].swap(m_Listed[type]);
        // The events held for the next minute are its first.
        held.swap(m_Pending);
        std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return RanksAbove(a, b); });
        if (!held.empty()) {
            m_EventWindowOpen = true;
            m_EventWindowStart = now;
            m_EventsWritten = unsigned(held.size());
        }
    }
    bool waiting = false;
    for (int type = 0; type < 5; ++type) {
        if (dropped[type] == 0 && unkept[type] == 0 && listed[type].empty())
            continue;
        for (const std::string& line : SummaryLines(type, dropped[type], listed[type], unkept[type]))
            QvaCore::LogInfo("%.2048s", line.c_str());
        waiting = waiting || !listed[type].empty();
    }
    if (waiting) {
        // The names that did not fit are the next minute's first: that minute ends when its time is
        // over, whether or not another probe comes.
        std::lock_guard<std::mutex> lock(m_EventCS);
        for (int type = 0; type < 5; ++type)
            for (const PendingEvent& event : listed[type])
                KeepListed(event);
        if (!m_EventWindowOpen) {
            m_EventWindowOpen = true;
            m_EventWindowStart = now;
        }
    }
    for (const PendingEvent& event : held)
        WriteEvent(event);
}

void CScanDetector::Flush()
{
    const uint32_t now = Now();
    // Each pass names one line of each type at least: the bound is never reached.
    for (size_t pass = 0; pass <= kListedKept; ++pass) {
        {
            std::lock_guard<std::mutex> lock(m_EventCS);
            if (!m_EventWindowOpen)
                return;
        }
        EndEventWindow(now, true);
    }
}

size_t CScanDetector::CandidateCount() const
{
    std::lock_guard<std::mutex> lock(m_CandidateCS);
    return m_Candidates.size();
}

bool CScanDetector::CandidateRatio(uint32_t source, uint8_t protocol, double& ratio) const
{
    return CandidateRatio(Text(V4(source)), protocol, ratio);
}

bool CScanDetector::CandidateRatio(const std::string& source, uint8_t protocol, double& ratio) const
{
    Address a{};
    if (inet_pton(AF_INET, source.c_str(), a.data() + 12) == 1)
        a = V4(qv::load_be32(a.data() + 12));
    else if (inet_pton(AF_INET6, source.c_str(), a.data()) != 1)
        return false;
    std::lock_guard<std::mutex> lock(m_CandidateCS);
    auto it = m_Candidates.find(Key{Peer(a), protocol});
    if (it == m_Candidates.end())
        return false;
    ratio = it->second.ratio;
    return true;
}

size_t CScanDetector::KnownCount() const
{
    std::lock_guard<std::mutex> lock(m_KnownCS);
    return m_Known.size();
}

uint64_t CScanDetector::BinEvictions() const
{
    std::lock_guard<std::mutex> lock(m_BinCS);
    return m_BinEvictions;
}

size_t CScanDetector::BinSources() const
{
    std::lock_guard<std::mutex> lock(m_BinCS);
    return m_Bin.size();
}

} // namespace GFAgent

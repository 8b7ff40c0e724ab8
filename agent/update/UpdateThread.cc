#include "agent/update/UpdateThread.h"

#include <fnmatch.h>
#include <unistd.h>
#include <openssl/rand.h>

#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/AgentServices.h"
#include "agent/update/InstallTransaction.h"
#include "gfrpc/components.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "Update";

std::string FormatV(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

wchar_t* WideDup(const std::string& text)
{
    const std::wstring w = icf::Widen(text);
    auto* p = static_cast<wchar_t*>(calloc(w.size() + 1, sizeof(wchar_t)));
    if (p)
        wmemcpy(p, w.c_str(), w.size());
    return p;
}

}  // namespace

// ---- trace trap ----

void CTraceTrap::Clear()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Prefix.clear();
    m_Body.clear();
}

void CTraceTrap::Arm(bool armed)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bArmed = armed;
}

bool CTraceTrap::IsArmed() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_bArmed;
}

std::string CTraceTrap::Body() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Body;
}

void CTraceTrap::Log(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogV(fmt, args);
    va_end(args);
}

void CTraceTrap::LogV(const char* fmt, va_list args)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_bArmed)
        return;
    const std::string m = FormatV(fmt, args);
    if (!m_Prefix.empty() && m.compare(0, m_Prefix.size(), m_Prefix) == 0) {
        if (m.size() > m_Prefix.size())
            m_Body += "\t" + m.substr(m_Prefix.size()) + "\n";
        return;
    }
    const size_t slash = m.rfind('/');
    m_Prefix = slash == std::string::npos ? m : m.substr(0, slash + 1);
    m_Body += m_Prefix + "\n";
    if (m.size() > m_Prefix.size())
        m_Body += "\t" + m.substr(m_Prefix.size()) + "\n";
}

std::string CTraceTrap::Text(const std::string& header) const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_Body.empty() && m_bArmed)
        return header.substr(0, 64) + "\n" + m_Body.substr(0, 4000);
    return header.substr(0, 4000);
}

void CTraceTrap::Publish(const std::string& header) { QvaCore::LogText(QvaCore::LogLevel_Info, Text(header)); }

// ---- sources ----

void FreeFeedSources(ICFRELAY_Source* sources, uint64_t count, ICFRELAY_Proxy* proxies, uint64_t proxyCount)
{
    for (uint64_t i = 0; sources && i < count; ++i)
        free(sources[i].address);
    free(sources);
    for (uint64_t i = 0; proxies && i < proxyCount; ++i) {
        free(proxies[i].host);
        free(proxies[i].user);
        free(proxies[i].password);
    }
    free(proxies);
}

CUpdateThread::CUpdateThread() = default;

CUpdateThread::~CUpdateThread()
{
    ClearSources();
    free(m_RequestedSource.address);
    m_RequestedSource.address = nullptr;
}

void CUpdateThread::ClearSources()
{
    FreeFeedSources(m_pSources, m_SourceCount, m_pProxies, m_ProxyCount);
    free(m_pPriorities);
    m_pSources = nullptr;
    m_pPriorities = nullptr;
    m_pProxies = nullptr;
    m_SourceCount = 0;
    m_ProxyCount = 0;
    // Slot 0 is the manager's requested source, not the configuration's: a configuration that changes
    // between the request and its pass must not drop it.
    const SSlot requested = m_Slots[0].first == &m_RequestedSource ? m_Slots[0] : SSlot{};
    m_Slots.fill(SSlot{});
    m_Slots[0] = requested;
}

void CUpdateThread::SetErrorEvent(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    m_ErrorEvent = FormatV(fmt, args);
    va_end(args);
}

void CUpdateThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(kTrace, "%.64s::OnSecurityConfigurationChanged()", GetThreadName().c_str());
    m_bConfigChanged = true;
}

void CUpdateThread::OnExit()
{
    QvaCore::LogTrace(kTrace, "%.64s::OnExit()", GetThreadName().c_str());
}

void CUpdateThread::OnRun()
{
    CAgentServices& app = wxGetApp();
    QvaCore::LogTrace(kTrace, "%.64s::OnRun()", GetThreadName().c_str());
    FinishCutOffInstall();
    LoadiCF();
    {
        // A request may come as soon as the library is loaded: it reads the sources under this lock too.
        std::lock_guard<std::timed_mutex> lock(m_UpdateLock);
        UpdateConfig(false);
    }
    for (;;) {
        if (app.IsTerminating() || TestDestroy(5000)) {
            UnloadiCF();
            return;
        }
        // A lock that cannot be taken leaves the pass without it; it is then not released.
        const bool locked = m_UpdateLock.try_lock_for(std::chrono::hours(1));
        if (m_bConfigChanged.exchange(false))
            UpdateConfig(false);
        const int action = m_PendingAction.load();
        bool heartbeat = false;
        switch (action) {
        case ActionNothing:
            DoNothing();
            break;
        case ActionUpdate:
            heartbeat = true;
            if (!app.GetConfigUpdateThread()) {
                EndRequest(QvaCore::LogLevel_Error, "9102|0|No config set");
                break;
            }
            app.SetComponentUpdateAvailable(false);
            m_TraceTrap.Clear();
            m_TraceTrap.Arm(true);
            EndRequest(QvaCore::LogLevel_Info, m_TraceTrap.Text(DoUpdate() ? std::string("9100|") : m_ErrorEvent));
            m_TraceTrap.Clear();
            m_TraceTrap.Arm(false);
            break;
        case ActionRollback:
            heartbeat = true;
            DoRollback();
            unlink(GetRequestFile(GetThreadName()).c_str());  // ended by DoRollback's event where it has one
            break;
        default:
            QvaCore::LogTrace(kTrace, "Unknown CF action: %d", action);
            break;
        }
        if (heartbeat)
            app.UpdateLastHeartbeatTimestamp(true);
        EndUndecidedRequests();
        m_PendingAction = ActionNothing;
        if (locked)
            m_UpdateLock.unlock();
    }
}

bool CUpdateThread::RequestUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text)
{
    const std::string name = GetThreadName();
    QvaCore::LogTrace(kTrace, "%.64s::RequestUpdate()", name.c_str());
    auto reject = [&](const char* reason, const char* form) {
        status = 1;
        text = reason;
        QvaCore::LogTrace(kTrace, form, reason);
        return true;
    };
    if (!IsLibraryLoaded())
        return reject("Library not loaded", "Rejected update: %s");
    for (int attempt = 1;; ++attempt) {
        if (m_UpdateLock.try_lock())
            break;
        if (attempt >= 6)
            return reject("Busy with exisiting update", "Rejected update: %s");
        QvaCore::LogTrace(kTrace, "Update Lock is not available now, retrying...");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::unique_lock<std::timed_mutex> lock(m_UpdateLock, std::adopt_lock);

    if (request.rollback) {
        QvaCore::LogTrace(kTrace, "Rollback Requested");
        if (HasRollback()) {
            m_PendingAction = ActionRollback;
            RecordRequest(ActionRollback);
            Awaken();
        } else
            reject("No rollbacks exist", "Rejected rollback: %s");
        return true;
    }

    // Slot 0 belongs to the request: cleared before it is set again, so it never points at a freed URL.
    free(m_RequestedSource.address);
    m_RequestedSource.address = nullptr;
    if (m_Slots[0].first == &m_RequestedSource)
        m_Slots[0] = SSlot{};
    if (m_bConfigChanged.exchange(false))
        UpdateConfig(false);
    if (!request.sourceUrl.empty()) {
        m_RequestedSource.address = WideDup(request.sourceUrl);
        if (m_RequestedSource.address) {
            m_Slots[0] = SSlot{&m_RequestedSource, 1};
            QvaCore::LogTrace(kTrace, "Requested update from specific source: %s",
                              icf::Narrow(m_RequestedSource.address).c_str());
        }
    }
    for (const SSlot& slot : m_Slots) {
        if (slot.first && slot.count) {
            m_PendingAction = ActionUpdate;
            RecordRequest(ActionUpdate);
            Awaken();  // the pass starts once the lock is released
            status = 0;
            text.clear();
            return true;
        }
    }
    return reject("No sources set for update", "Rejected update: %s");
}

std::string CUpdateThread::GetRequestFile(const std::string& threadName)
{
    std::string dir = wxGetApp().GetWorkingDir();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + threadName + ".request";
}

void CUpdateThread::RecordRequest(int action)
{
    const std::string path = GetRequestFile(GetThreadName());
    if (!QvaCore::WriteFileAtomic(path, action == ActionRollback ? "rollback\n" : "update\n", 0600) ||
        !QvaCore::SyncParentDirectory(path))
        QvaCore::LogTrace(kTrace, "Request not recorded %.256s: %s", path.c_str(), strerror(errno));
}

void CUpdateThread::EndRequest(QvaCore::LogLevel level, const std::string& text)
{
    EndRequests({GetRequestFile(GetThreadName())}, level, text);
}

bool CUpdateThread::ReadRequest(const std::string& path, SRequestRecord& record)
{
    std::string data;
    if (!QvaCore::ReadFileToString(path, &data))
        return false;
    record = SRequestRecord{};
    const size_t first = data.find('\n');
    record.action = data.substr(0, first);
    if (first == std::string::npos)
        return true;
    const size_t second = data.find('\n', first + 1);
    int level = 0;
    long long since = 0;
    if (second == std::string::npos ||
        sscanf(data.c_str() + first + 1, "ended %d %lld", &level, &since) != 2 || level < 0 || level > 7)
        return true;  // a request whose ending was never recorded
    record.level = static_cast<QvaCore::LogLevel>(level);
    record.since = since;
    record.ending = data.substr(second + 1);
    return true;
}

void CUpdateThread::EndRequests(const std::vector<std::string>& paths, QvaCore::LogLevel level,
                                const std::string& text)
{
    const std::string ended = "\nended " + std::to_string(static_cast<int>(level)) + " " +
                              std::to_string(QvaCore::TimeNowMillis()) + "\n" + text;
    for (const std::string& path : paths) {
        SRequestRecord record;
        if (!ReadRequest(path, record))
            continue;  // never recorded
        if (!QvaCore::WriteFileAtomic(path, record.action + ended, 0600) || !QvaCore::SyncParentDirectory(path))
            QvaCore::LogTrace(kTrace, "Request ending not recorded %.256s: %s", path.c_str(), strerror(errno));
    }
    updatefs::KillPoint("ending");
    QvaCore::LogText(level, text);
    updatefs::KillPoint("ended");
    for (const std::string& path : paths)
        unlink(path.c_str());
}

std::atomic<int> CUpdateThread::s_UndecidedLimitMs{10 * 60 * 1000};

CUpdateThread::ERecorded CUpdateThread::EndRecordedRequest(const std::string& path, bool lastTry)
{
    SRequestRecord record;
    if (!ReadRequest(path, record) || record.ending.empty())
        return ERecorded::None;
    const std::optional<bool> stored = CAgentLogWatcher::HasStoredEvent(record.ending, record.since);
    if (!stored && !lastTry) {
        QvaCore::LogTrace(kTrace, "The event store cannot say whether it holds the ending of %.256s: asked again later",
                          path.c_str());
        return ERecorded::Undecided;
    }
    if (!stored.value_or(false))
        QvaCore::LogText(record.level, record.ending);
    unlink(path.c_str());
    return ERecorded::Ended;
}

void CUpdateThread::EndUndecidedRequests()
{
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(s_UndecidedLimitMs.load());
    for (auto it = m_Undecided.begin(); it != m_Undecided.end();)
        if (EndRecordedRequest(it->first, now - it->second >= limit) != ERecorded::Undecided)
            it = m_Undecided.erase(it);
        else
            ++it;
}

void CUpdateThread::UpdateConfig(bool keepSources)
{
    QvaCore::LogTrace(kTrace, "%.64s::UpdateConfig()", GetThreadName().c_str());
    ClearSources();
    auto config = wxGetApp().GetConfigUpdateThread();
    std::string region;
    if (!config || !config->getAgentConfigurationPatternRegion(&region) || region.empty())
        region = "en_default";
    QvaCore::LogTrace(kTrace, "PatternRegion: %s", region.c_str());
    GetLanguage(region, m_Language, m_Region);
    if (keepSources)
        return;
    if (!config || !config->getAgentConfigurationCurrentFeedSources(&m_pSources, &m_pPriorities, &m_SourceCount,
                                                                    &m_pProxies, &m_ProxyCount)) {
        QvaCore::LogTrace(kTrace, "No Sources");
        return;
    }
    // One group of equal priority per slot, in configuration order; slot 0 stays the request's. A
    // leading run of priority 0 gets a group of its own in slot 1 like any other.
    int slot = 0;
    uint64_t current = 0;
    for (uint64_t i = 0; i < m_SourceCount; ++i) {
        if (slot > 0 && m_pPriorities[i] == current) {
            ++m_Slots[slot].count;
            continue;
        }
        if (slot + 1 >= kSlots) {
            QvaCore::LogTrace(kTrace, "Too many priorities");
            break;
        }
        ++slot;
        m_Slots[slot] = SSlot{&m_pSources[i], 1};
        current = m_pPriorities[i];
    }
    for (int s = 1; s < kSlots; ++s) {
        SSlot& group = m_Slots[s];
        if (!group.first || group.count < 2)
            continue;
        for (uint64_t i = 0; i < group.count; ++i) {
            uint64_t r = 0;
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
                r = static_cast<uint64_t>(random());
            const uint64_t j = r % group.count;
            if (j != i)
                std::swap(group.first[i], group.first[j]);
        }
    }
}

std::string CUpdateThread::GetProductId(bool forAgent) const
{
    const int type = (wxGetApp().IsRelayEnabled() && !forAgent) ? 2202 : 2200;
    char buf[96];
    snprintf(buf, sizeof buf, "c%dt%dv%d.%d.%dl%dp%dr%do%d", 22, type, 8, 0, 0, m_Language, -1, m_Region, 1);
    return buf;
}

void CUpdateThread::GetLanguage(const std::string& region, int& language, int& regionCode)
{
    if (fnmatch("ja*", region.c_str(), 0) == 0) {
        language = 4;
        regionCode = 3;
    } else if (fnmatch("zh*", region.c_str(), 0) == 0) {
        language = 8;
        regionCode = 5;
    } else {
        language = 1;
        regionCode = 1;
    }
}

void CUpdateThread::ProductToString(const ICFRELAY_EntityItem& e, std::string& out, bool withVersion)
{
    char buf[160];
    out += "c" + std::to_string(e.cls) + "t" + std::to_string(e.type);
    if (withVersion) {
        snprintf(buf, sizeof buf, "v%d.%d.%d", static_cast<int32_t>(e.major), static_cast<int32_t>(e.minor),
                 static_cast<int32_t>(e.build));
        out += buf;
    }
    snprintf(buf, sizeof buf, "l%dp%dr%do%d", e.language, e.platform, e.region, e.oem);
    out += buf;
}

bool CUpdateThread::StringToProduct(const std::string& text, ICFRELAY_Product& p)
{
    int c, t, ma, mi, bu, l, pl, r, o;
    if (sscanf(text.c_str(), "c%dt%dv%d.%d.%dl%dp%dr%do%d", &c, &t, &ma, &mi, &bu, &l, &pl, &r, &o) != 9)
        return false;
    p = ICFRELAY_Product{};
    p.cls = c;
    p.type = t;
    p.major = static_cast<uint64_t>(static_cast<int64_t>(ma));
    p.minor = static_cast<uint64_t>(static_cast<int64_t>(mi));
    p.build = static_cast<uint64_t>(static_cast<int64_t>(bu));
    p.language = l;
    p.platform = pl;
    p.region = r;
    p.oem = o;
    return true;
}

std::unique_ptr<GFRpc::CCfComponentInfo> CUpdateThread::GetComponentInfo(const ICFRELAY_EntityItem& e,
                                                                          bool withVersion)
{
    if (e.language == -10 || e.platform == -10 || e.region == -10 || e.oem == -10)
        return nullptr;
    auto info = std::make_unique<GFRpc::CCfComponentInfo>();
    info->componentClass = e.cls;
    info->type = e.type;
    info->language = e.language;
    info->platform = e.platform;
    info->region = e.region;
    info->oem = e.oem;
    ConvertVersionFormatCF2UI(e.cls, e.type, ICF_Version{e.major, e.minor, e.build}, info->version);
    ProductToString(e, info->name, withVersion);
    QvaCore::LogTrace(kTrace, "Component name=%s", info->name.c_str());
    return info;
}

void CUpdateThread::FormatVersion(uint64_t major, uint64_t minor, uint64_t build, std::string& out, int trim)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%u.", static_cast<unsigned>(major));
    out += buf;
    if (minor == 0) {
        out += "0";
    } else {
        snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(minor));
        std::string m = buf;
        for (int i = 0; i < trim && m.size() > 1 && m.back() == '0'; ++i)
            m.pop_back();
        out += m;
    }
    if (build != 0) {
        snprintf(buf, sizeof buf, ".%u", static_cast<unsigned>(build));
        out += buf;
    }
}

bool CUpdateThread::ConvertVersionFormatCF2UI(int cls, int type, const ICF_Version& v, std::string& out)
{
    const uint32_t t = static_cast<uint32_t>(type);
    if (cls == 2) {
        const bool one = t == 4 || t == 0x20000100u || t == 0x20000400u;
        FormatVersion(v.major, v.minor, v.build, out, one ? 1 : 3);
    } else if (cls == 22 && type == 2213) {
        FormatVersion(v.major, v.minor, v.build, out, 1);
    } else if (cls == 3 && (v.minor != 0 || v.build != 0)) {
        FormatVersion(v.major, v.minor, v.build, out, 3);
    } else if (cls == 3) {
        const long n = static_cast<long>(v.major);
        char buf[96];
        switch (t) {
        case 4: case 0x20000020u: case 0x20000040u: case 0x20000400u: case 0x40800000u: case 0x41000000u:
        case 0x48020000u: case 0x48040024u: case 0x48040025u: case 0x48040066u:
            snprintf(buf, sizeof buf, "%ld.%03ld.%02ld", n / 100000, (n / 100) % 1000, n % 100);
            break;
        case 0x4000000u: case 0x4000001u:
            snprintf(buf, sizeof buf, "%ld.%03ld", n / 1000, n % 1000);
            break;
        case 0x40000010u:
            snprintf(buf, sizeof buf, "%ld.%02ld", n / 100, n % 100);
            break;
        case 0x48000100u:
            snprintf(buf, sizeof buf, "%ld.%05ld", n / 100000, n % 100000);
            break;
        default:
            snprintf(buf, sizeof buf, "%ld", n);
            break;
        }
        out += buf;
    } else {
        FormatVersion(v.major, v.minor, v.build, out, 3);
    }
    return true;
}

bool CUpdateThread::ConvertVersionFormatCF2UI(int cls, int type, const std::string& text, std::string& out)
{
    auto copy = [&] {
        out += text;
        return true;
    };
    if (text.empty() || text.size() > 100)
        return copy();
    uint64_t fields[3] = {0, 0, 0};
    size_t pos = 0;
    int count = 0;
    while (true) {
        if (count == 3 || pos >= text.size() || text[pos] < '0' || text[pos] > '9')
            return copy();
        size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        std::string digits = text.substr(pos, end - pos);
        if (count == 1) {
            if (digits.size() > 4)
                return copy();
            digits.append(4 - digits.size(), '0');
        }
        if (digits.size() > 19)
            return copy();
        fields[count++] = std::strtoull(digits.c_str(), nullptr, 10);
        if (end == text.size())
            break;
        if (text[end] != '.')
            return copy();
        pos = end + 1;
    }
    return ConvertVersionFormatCF2UI(cls, type, ICF_Version{fields[0], fields[1], fields[2]}, out);
}

}  // namespace GFAgent

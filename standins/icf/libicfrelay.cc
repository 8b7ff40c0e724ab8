// Stand-in of the relay update library: mirrors a signed feed into a store laid out as a feed
// itself (the signed index copied unchanged, packages under "packages/"), so that the store can be
// the source of agents and of other relays. Failure injection: the file "icfrelay_fail" beside the
// library ("duplicate <status>" makes every mirror answer that status, "delay <ms>" before each,
// "hold <path>" holds each while that file is there, two minutes at most).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/icfrelay.h"
#include "feed.h"
#include "qvacore/Files.h"

#define ICFRELAY_EXPORT extern "C" __attribute__((visibility("default")))

namespace fs = std::filesystem;

struct ICFRELAY_ContextImpl {
    std::string store;
    std::mutex busy;  // one mirror or look-up at a time
    std::map<ICFRELAY_EventType, std::pair<ICFRELAY_EventHandler, void*>> events;
};

namespace {

std::mutex g_Lock;
int g_Started = 0;

ICFRELAY_EventResult Raise(ICFRELAY_ContextImpl* ctx, ICFRELAY_EventType type, const std::string& name, uint32_t size)
{
    const auto it = ctx->events.find(type);
    if (it == ctx->events.end() || !it->second.first)
        return 1;
    const std::wstring w = icf::Widen(name);
    ICFRELAY_EventMessage m{w.c_str(), size, 0};
    return it->second.first(type, &m, it->second.second);
}

void SplitVersion(const std::string& v, uint64_t& a, uint64_t& b, uint64_t& c)
{
    a = b = c = 0;
    sscanf(v.c_str(), "%lu.%lu.%lu", &a, &b, &c);
}

bool Wanted(const icffeed::Entry& e, const ICFRELAY_Product* products, uint64_t count)
{
    if (!products || count == 0)
        return true;
    for (uint64_t i = 0; i < count; ++i) {
        const ICFRELAY_Product& p = products[i];
        if (!p.components || p.componentCount == 0)
            return true;  // a product without a component list: everything of it
        for (uint64_t k = 0; k < p.componentCount; ++k)
            if (p.components[k].cls == e.cls && p.components[k].type == e.type)
                return true;
    }
    return false;
}

// The products asked for, each with the store's components that it covers.
ICFRELAY_Information* Information(const std::vector<icffeed::Entry>& entries, const ICFRELAY_Product* products,
                                  uint64_t count)
{
    auto* info = static_cast<ICFRELAY_Information*>(calloc(1, sizeof(ICFRELAY_Information)));
    if (!info)
        return nullptr;
    info->products = static_cast<ICFRELAY_Product*>(calloc(count ? count : 1, sizeof(ICFRELAY_Product)));
    if (!info->products) {
        free(info);
        return nullptr;
    }
    info->count = count;
    for (uint64_t i = 0; i < count; ++i) {
        ICFRELAY_Product& out = info->products[i];
        out = products[i];
        out.components = nullptr;
        out.componentCount = 0;
        std::vector<ICFRELAY_EntityItem> items;
        for (const auto& e : entries) {
            if (!Wanted(e, &products[i], 1))
                continue;
            ICFRELAY_EntityItem item{};
            item.cls = e.cls;
            item.type = e.type;
            item.language = e.language;
            item.platform = e.platform;
            item.region = e.region;
            item.oem = e.oem;
            SplitVersion(e.version, item.major, item.minor, item.build);
            items.push_back(item);
        }
        if (!items.empty()) {
            out.components = static_cast<ICFRELAY_EntityItem*>(calloc(items.size(), sizeof(ICFRELAY_EntityItem)));
            if (out.components) {
                memcpy(out.components, items.data(), items.size() * sizeof(ICFRELAY_EntityItem));
                out.componentCount = items.size();
            }
        }
    }
    return info;
}

bool WriteAtomic(const std::string& path, const std::string& data) { return QvaCore::WriteFileAtomic(path, data, 0644); }

}  // namespace

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_Startup(uint32_t)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    ++g_Started;
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_Shutdown(void)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_Started > 0)
        --g_Started;
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_GetVersion(ICFRELAY_Version* v)
{
    if (!v)
        return ICFRELAY_E_INVALID_ARG;
    *v = ICFRELAY_Version{1, 0, 1};
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_GetStatusMessage(ICFRELAY_Status s, wchar_t* buffer)
{
    if (!buffer)
        return ICFRELAY_E_INVALID_ARG;
    const wchar_t* text;
    switch (s) {
    case ICFRELAY_OK: text = L"Success"; break;
    case ICFRELAY_UNCHANGED: text = L"Store unchanged"; break;
    case ICFRELAY_E_INVALID_ARG: text = L"Invalid argument"; break;
    case ICFRELAY_E_NOT_STARTED: text = L"Library not started"; break;
    case ICFRELAY_E_SOURCE: text = L"Source not available"; break;
    case ICFRELAY_E_NO_MEMORY: text = L"Out of memory"; break;
    case ICFRELAY_E_SIGNATURE: text = L"Index signature not valid"; break;
    case ICFRELAY_E_PACKAGE: text = L"Package does not match the index"; break;
    case ICFRELAY_E_STORE: text = L"Store not writable"; break;
    case ICFRELAY_E_CANCELLED: text = L"Cancelled"; break;
    case ICFRELAY_E_INDEX: text = L"Signed index malformed"; break;
    case ICFRELAY_E_BUSY: text = L"Busy"; break;
    default: text = s > 0 ? L"Success" : L"Error"; break;
    }
    text = icffeed::WithReason(s, text);
    const size_t cap = ICFRELAY_STATUS_TEXT_BYTES / sizeof(wchar_t);
    wcsncpy(buffer, text, cap - 1);
    buffer[cap - 1] = L'\0';
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_CreateContext(ICFRELAY_Context* ctx, const wchar_t* store)
{
    if (!ctx || !store)
        return ICFRELAY_E_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        if (g_Started == 0)
            return ICFRELAY_E_NOT_STARTED;
    }
    auto* c = new ICFRELAY_ContextImpl;
    c->store = icf::Narrow(store);
    *ctx = c;
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_DestroyContext(ICFRELAY_Context ctx)
{
    if (!ctx)
        return ICFRELAY_E_INVALID_ARG;
    { std::lock_guard<std::mutex> wait(ctx->busy); }
    delete ctx;
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_Duplicate(ICFRELAY_Context ctx, const ICFRELAY_Product* products,
                                                   uint64_t count, const ICFRELAY_Source* sources,
                                                   uint64_t sourceCount, ICFRELAY_Information** info)
{
    if (!ctx || !sources || sourceCount == 0)
        return ICFRELAY_E_INVALID_ARG;
    std::unique_lock<std::mutex> busy(ctx->busy, std::try_to_lock);
    if (!busy.owns_lock())
        return ICFRELAY_E_BUSY;
    if (const std::string delay = icffeed::Injected("icfrelay_fail", "delay"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    // A caller that looks at the relay while it mirrors, however late it looks, ends the hold itself.
    if (const std::string hold = icffeed::Injected("icfrelay_fail", "hold"); !hold.empty())
        for (int i = 0; i < 1200 && access(hold.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::string forced = icffeed::Injected("icfrelay_fail", "duplicate"); !forced.empty())
        return static_cast<ICFRELAY_Status>(std::atoi(forced.c_str()));
    const std::string ca = icffeed::OwnDirectory() + "icf_ca.pem";
    ICFRELAY_Status last = ICFRELAY_E_SOURCE;
    for (uint64_t s = 0; s < sourceCount; ++s) {
        if (!sources[s].address)
            continue;
        icffeed::Feed feed;
        std::string error;
        switch (icffeed::Load(icf::Narrow(sources[s].address), ca, feed, error)) {
        case icffeed::Error::None: break;
        case icffeed::Error::Signature: last = ICFRELAY_E_SIGNATURE; icffeed::SetReason(last, error); continue;
        case icffeed::Error::Format: last = ICFRELAY_E_INDEX; icffeed::SetReason(last, error); continue;
        default: last = ICFRELAY_E_SOURCE; icffeed::SetReason(last, error); continue;
        }
        bool changed = false;
        std::set<std::string> keep;
        std::error_code ec;
        fs::create_directories(ctx->store + "/packages", ec);
        ICFRELAY_Status status = ICFRELAY_OK;
        for (const auto& e : feed.entries) {
            if (!Wanted(e, products, count))
                continue;
            const std::string path = ctx->store + "/" + e.package;
            keep.insert(path);
            std::string have;
            if (QvaCore::ReadFileToString(path, &have) && have.size() == e.size && icffeed::Sha256Hex(have) == e.sha256)
                continue;
            if (Raise(ctx, 0, e.package, static_cast<uint32_t>(e.size)) == 0) {
                status = ICFRELAY_E_CANCELLED;
                break;
            }
            const icffeed::Error got = icffeed::FetchPackage(feed.url, e, path, error);
            if (got != icffeed::Error::None) {
                status = got == icffeed::Error::Package ? ICFRELAY_E_PACKAGE
                         : got == icffeed::Error::Local ? ICFRELAY_E_STORE
                                                         : ICFRELAY_E_SOURCE;
                icffeed::SetReason(status, error);
                break;
            }
            Raise(ctx, 1, e.package, 0);
            changed = true;
        }
        if (status <= 0) {
            last = status;
            continue;
        }
        // Packages the index no longer names go.
        for (fs::directory_iterator it(ctx->store + "/packages", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            if (keep.count(path) || it->path().extension() != ".zip")
                continue;
            Raise(ctx, 2, it->path().filename().string(), 0);
            std::error_code rc;
            if (!fs::remove(it->path(), rc))
                Raise(ctx, 3, it->path().filename().string(), 0);
            changed = true;
        }
        std::string index, signature;
        QvaCore::ReadFileToString(ctx->store + "/index", &index);
        QvaCore::ReadFileToString(ctx->store + "/index.p7s", &signature);
        if (index != feed.index || signature != feed.signature) {
            if (!WriteAtomic(ctx->store + "/index.p7s", feed.signature) ||
                !WriteAtomic(ctx->store + "/index", feed.index)) {
                icffeed::SetReason(ICFRELAY_E_STORE, ctx->store + "/index: " + strerror(errno));
                return ICFRELAY_E_STORE;
            }
            changed = true;
        }
        if (info) {
            std::vector<icffeed::Entry> stored;
            for (const auto& e : feed.entries)
                if (Wanted(e, products, count))
                    stored.push_back(e);
            *info = Information(stored, products, count);
        }
        return changed ? ICFRELAY_OK : ICFRELAY_UNCHANGED;
    }
    return last;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_GetInformation(ICFRELAY_Context ctx, const ICFRELAY_Product* products,
                                                        uint64_t count, const ICFRELAY_Source*, uint64_t,
                                                        ICFRELAY_Information** info)
{
    if (!ctx || !info)
        return ICFRELAY_E_INVALID_ARG;
    std::unique_lock<std::mutex> busy(ctx->busy, std::try_to_lock);
    if (!busy.owns_lock())
        return ICFRELAY_E_BUSY;
    std::vector<icffeed::Entry> entries;
    std::string index, error;
    if (QvaCore::ReadFileToString(ctx->store + "/index", &index) && !icffeed::ParseIndex(index, entries, error))
        entries.clear();
    *info = Information(entries, products, count);
    return *info ? ICFRELAY_OK : ICFRELAY_E_NO_MEMORY;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_DestroyData(ICFRELAY_Information* info)
{
    if (!info)
        return ICFRELAY_E_INVALID_ARG;
    for (uint64_t i = 0; info->products && i < info->count; ++i)
        free(info->products[i].components);
    free(info->products);
    free(info);
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_StartServer(ICFRELAY_Context, const wchar_t*, uint16_t) { return ICFRELAY_OK; }
ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_StopServer(ICFRELAY_Context) { return ICFRELAY_OK; }
ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_ExportComponent(ICFRELAY_Context, ICFRELAY_EntityItem, const wchar_t*)
{
    return ICFRELAY_E_GENERIC;
}

#ifndef ICFRELAY_WITHOUT_SETOPTION
ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_SetOption(ICFRELAY_Context, ICFRELAY_OptionType, uint64_t) { return ICFRELAY_OK; }
#endif

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_SubscribeEvent(ICFRELAY_Context ctx, ICFRELAY_EventType type,
                                                        ICFRELAY_EventHandler handler, void* user)
{
    if (!ctx)
        return ICFRELAY_E_INVALID_ARG;
    ctx->events[type] = {handler, user};
    return ICFRELAY_OK;
}

ICFRELAY_EXPORT ICFRELAY_Status ICFRELAY_UnsubscribeEvent(ICFRELAY_Context ctx, ICFRELAY_EventType type,
                                                          ICFRELAY_EventHandler* handler, void** user)
{
    if (!ctx)
        return ICFRELAY_E_INVALID_ARG;
    const auto it = ctx->events.find(type);
    if (it == ctx->events.end())
        return ICFRELAY_E_INVALID_ARG;
    if (handler)
        *handler = it->second.first;
    if (user)
        *user = it->second.second;
    ctx->events.erase(it);
    return ICFRELAY_OK;
}

// Stand-in of the component update library: compares the product information with a signed feed,
// unpacks newer components under the product directory's "resource/c<class>t<type>/<version>/" and
// reports them in an update result. Failure injection: the file "icf_fail" beside the library
// ("startup 1", "install <n>" fails the n-th install of an update, "delay <ms>" before each update).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/icf.h"
#include "feed.h"
#include "gfrpc/components.h"
#include "qvacore/Files.h"
#include "qvacore/zip.h"

#define ICF_EXPORT extern "C" __attribute__((visibility("default")))

namespace fs = std::filesystem;

struct ICF_ContextImpl {
    std::string server;
    std::map<ICF_EventType, std::pair<ICF_EventCallback, void*>> events;
};

struct ICF_DataImpl {
    std::wstring text;
};

namespace {

std::mutex g_Lock;
int g_Started = 0;

const std::string kCaFile = "icf_ca.pem";

std::string Unescape(std::string s)
{
    static const std::pair<const char*, const char*> table[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : table) {
        for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += strlen(to))
            s.replace(pos, strlen(from), to);
    }
    return s;
}

std::string Element(const std::string& xml, const std::string& name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t a = xml.find(open);
    if (a == std::string::npos)
        return std::string();
    const size_t b = xml.find(close, a);
    if (b == std::string::npos)
        return std::string();
    return Unescape(xml.substr(a + open.size(), b - a - open.size()));
}

ICF_EventResult Raise(ICF_ContextImpl* ctx, ICF_EventType type, const std::wstring& first, const std::wstring& second,
                      uint32_t size)
{
    const auto it = ctx->events.find(type);
    if (it == ctx->events.end() || !it->second.first)
        return 1;
    ICF_EventMessage m{};
    m.first = first.c_str();
    m.second = second.c_str();
    m.size = size;
    return it->second.first(type, &m, it->second.second);
}

bool Fits(int want, int have) { return want == -10 || have == -1 || want == have; }

}  // namespace

ICF_EXPORT ICF_Status ICF_Cleanup(void) { return ICF_OK; }

ICF_EXPORT ICF_Status ICF_Startup(void*)
{
    if (icffeed::Injected("icf_fail", "startup") == "1")
        return ICF_E_GENERIC;
    std::lock_guard<std::mutex> lock(g_Lock);
    ++g_Started;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_Shutdown(void)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_Started > 0)
        --g_Started;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_GetVersion(ICF_Version* v)
{
    if (!v)
        return ICF_E_INVALID_ARG;
    *v = ICF_Version{1, 0, 1};
    return ICF_OK;
}

namespace {

const wchar_t* StatusText(ICF_Status s)
{
    switch (s) {
    case ICF_OK: return L"Success";
    case ICF_NOTHING_TO_DO: return {L"No update needed"};
    case ICF_E_INVALID_ARG: return {L"Invalid argument"};
    case ICF_E_NO_MEMORY: return {L"Out of memory"};
    case ICF_E_NOT_STARTED: return {L"Library not started"};
    case ICF_E_CONFIG: return {L"Bad configuration"};
    case ICF_E_SOURCE: return {L"Source not available"};
    case ICF_E_SIGNATURE: return {L"Index signature not valid"};
    case ICF_E_NO_SOURCE: return {L"No source"};
    case ICF_E_PACKAGE: return {L"Package does not match the index"};
    case ICF_E_EXTRACT: return {L"Package could not be unpacked"};
    case ICF_E_PRODUCT: return {L"Bad product information"};
    case ICF_E_BUFFER: return {L"Buffer too small"};
    case ICF_E_CANCELLED: return {L"Cancelled"};
    case ICF_E_VERSION_FILE: return {L"Version file not updated"};
    case ICF_E_INDEX: return {L"Signed index malformed"};
    case ICF_E_INSTALL: return {L"Component files not installed"};
    case ICF_W_PARTIAL: return {L"Some components were not installed"};
    default: return ICF_IS_ERROR(s) ? L"Error" : L"Unknown status";
    }
}

// A failing status with its reason, for this thread's next status message.
ICF_Status Failed(ICF_Status s, const std::string& why)
{
    icffeed::SetReason(s, why);
    return s;
}

}  // namespace

ICF_EXPORT ICF_StatusMessage ICF_GetStatusMessage(ICF_Status s) { return {icffeed::WithReason(s, StatusText(s))}; }

ICF_EXPORT ICF_Status ICF_CreateContext(ICF_Context* ctx, const wchar_t* config)
{
    if (!ctx || !config)
        return ICF_E_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        if (g_Started == 0)
            return ICF_E_NOT_STARTED;
    }
    const std::string xml = icf::Narrow(config);
    if (xml.find("<icf_configuration") == std::string::npos)
        return ICF_E_CONFIG;
    auto* c = new ICF_ContextImpl;
    c->server = Element(xml, "server");
    *ctx = c;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_DestroyContext(ICF_Context* ctx)
{
    if (!ctx)
        return ICF_E_INVALID_ARG;
    delete *ctx;
    *ctx = nullptr;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_CreateDataHandle(ICF_Data* data)
{
    if (!data)
        return ICF_E_INVALID_ARG;
    *data = new ICF_DataImpl;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_DestroyDataHandle(ICF_Data* data)
{
    if (!data)
        return ICF_E_INVALID_ARG;
    delete *data;
    *data = nullptr;
    return ICF_OK;
}

#ifndef ICF_WITHOUT_FEEDBACK
ICF_EXPORT ICF_Status ICF_Feedback(ICF_Context*, const void*, unsigned long, ICF_FeedbackOption) { return ICF_OK; }
#endif

ICF_EXPORT ICF_Status ICF_GetWideString(ICF_Data* data, wchar_t* buffer, unsigned long capacity)
{
    if (!data || !*data || !buffer || capacity == 0)
        return ICF_E_INVALID_ARG;
    const std::wstring& text = (*data)->text;
    if (text.size() + 1 > capacity)
        return ICF_E_BUFFER;
    wmemcpy(buffer, text.c_str(), text.size() + 1);
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_GetWideStringLength(ICF_Data* data, unsigned long* length)
{
    if (!data || !*data || !length)
        return ICF_E_INVALID_ARG;
    *length = (*data)->text.size();
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_SetWideString(ICF_Data* data, const wchar_t* text)
{
    if (!data || !*data || !text)
        return ICF_E_INVALID_ARG;
    (*data)->text = text;
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_QueryMetaInformation(ICF_Context*, const wchar_t*, ICF_Data*) { return ICF_E_GENERIC; }
ICF_EXPORT ICF_Status ICF_QueryUpdateInformation(ICF_Context*, const wchar_t*, ICF_Data*) { return ICF_E_GENERIC; }

ICF_EXPORT ICF_Status ICF_SubscribeEvent(ICF_Context* ctx, ICF_EventType type, ICF_EventCallback cb, void* user)
{
    if (!ctx || !*ctx)
        return ICF_E_INVALID_ARG;
    (*ctx)->events[type] = {cb, user};
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_UnsubscribeEvent(ICF_Context* ctx, ICF_EventType type, ICF_EventCallback* cb, void** user)
{
    if (!ctx || !*ctx)
        return ICF_E_INVALID_ARG;
    const auto it = (*ctx)->events.find(type);
    if (it == (*ctx)->events.end())
        return ICF_E_INVALID_ARG;
    if (cb)
        *cb = it->second.first;
    if (user)
        *user = it->second.second;
    (*ctx)->events.erase(it);
    return ICF_OK;
}

ICF_EXPORT ICF_Status ICF_Update(ICF_Context* ctxp, const wchar_t* productText, ICF_Data* data)
{
    if (!ctxp || !*ctxp || !productText || !data || !*data)
        return ICF_E_INVALID_ARG;
    ICF_ContextImpl* ctx = *ctxp;
    if (const std::string delay = icffeed::Injected("icf_fail", "delay"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    const int failAt = std::atoi(icffeed::Injected("icf_fail", "install").c_str());

    GFRpc::CProductInformation product;
    if (!product.Parse(icf::Narrow(productText)) || product.products.empty() || product.products[0]->products.empty())
        return ICF_E_PRODUCT;
    const GFRpc::CProduct& prod = *product.products[0]->products[0];
    const std::string dir = prod.directory.value_or(std::string());
    if (dir.empty() || dir[0] != '/')
        return ICF_E_PRODUCT;

    icffeed::Feed feed;
    std::string error;
    switch (icffeed::Load(ctx->server, icffeed::OwnDirectory() + kCaFile, feed, error)) {
    case icffeed::Error::None: break;
    case icffeed::Error::Signature: return Failed(ICF_E_SIGNATURE, error);
    case icffeed::Error::Format: return Failed(ICF_E_INDEX, error);
    default: return Failed(ICF_E_SOURCE, error);
    }

    GFRpc::CUpdateResult result;
    auto products = std::make_unique<GFRpc::CProducts>();
    products->id = product.products[0]->id;
    auto out = std::make_unique<GFRpc::CProduct>();
    out->id = prod.id;
    out->directory = dir;

    // Newest fitting entry per component that is newer than the installed version.
    struct Work {
        const GFRpc::CProductComponent* component;
        const icffeed::Entry* entry;
    };
    std::vector<Work> work;
    for (const auto& c : prod.components->items) {
        const icffeed::Entry* best = nullptr;
        for (const auto& e : feed.entries) {
            if (e.cls != c->componentClass.value_or(0) || e.type != c->type.value_or(0) ||
                !Fits(c->platform.value_or(0), e.platform) || !Fits(c->language.value_or(0), e.language) ||
                !Fits(c->region.value_or(0), e.region) || !Fits(c->oem.value_or(0), e.oem))
                continue;
            if (!best || icffeed::CompareVersions(e.version, best->version) > 0)
                best = &e;
        }
        if (best && icffeed::CompareVersions(best->version, c->version) > 0)
            work.push_back({c.get(), best});
    }

    ICF_Status status = work.empty() ? ICF_NOTHING_TO_DO : ICF_OK;
    // Every package is fetched and checked before anything is unpacked: a bad one changes nothing.
    std::string temp = (fs::temp_directory_path() / "icf.XXXXXX").string();
    if (!work.empty() && !mkdtemp(temp.data()))
        return Failed(ICF_E_EXTRACT, temp + ": " + strerror(errno));
    struct TempGuard {
        std::string path;
        bool used;
        ~TempGuard()
        {
            if (used)
                QvaCore::RemoveDirectory(path);
        }
    } guard{temp, !work.empty()};
    std::vector<std::string> zips;
    for (const Work& w : work) {
        const icffeed::Entry& e = *w.entry;
        const std::string name = e.package.substr(e.package.rfind('/') + 1);
        const std::string target = dir + "/resource/c" + std::to_string(e.cls) + "t" + std::to_string(e.type) + "/" +
                                   e.version;
        if (Raise(ctx, ICF_EVENT_DOWNLOAD_BEGIN, icf::Widen(target), icf::Widen(name),
                  static_cast<uint32_t>(e.size)) == 0)
            return ICF_E_CANCELLED;
        const std::string zipPath = temp + "/" + name;
        switch (icffeed::FetchPackage(feed.url, e, zipPath, error)) {
        case icffeed::Error::None: break;
        case icffeed::Error::Package: return Failed(ICF_E_PACKAGE, error);
        case icffeed::Error::Local: return Failed(ICF_E_EXTRACT, error);
        default: return Failed(ICF_E_SOURCE, error);
        }
        zips.push_back(zipPath);
    }
    int installs = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        const Work& w = work[i];
        const icffeed::Entry& e = *w.entry;
        const std::string rel = "resource/c" + std::to_string(e.cls) + "t" + std::to_string(e.type) + "/";
        const std::string target = dir + "/" + rel + e.version;
        const std::string name = e.package.substr(e.package.rfind('/') + 1);
        const std::string& zipPath = zips[i];
        if (Raise(ctx, ICF_EVENT_INSTALL, icf::Widen(target), icf::Widen(name), 0) == 0)
            return ICF_E_CANCELLED;
        ++installs;
        int componentStatus = 0;
        const std::string unpack = target + ".unpack";
        std::error_code ec;
        if (installs == failAt) {
            componentStatus = 1;
        } else {
            fs::create_directories(dir + "/" + rel, ec);
            QvaCore::RemoveDirectory(unpack);
            fs::create_directories(unpack, ec);
            if (!QvaCore::Unzip(zipPath, unpack, nullptr, nullptr, &error)) {
                QvaCore::RemoveDirectory(unpack);
                return Failed(ICF_E_EXTRACT, error);
            }
            QvaCore::RemoveDirectory(target);
            if (rename(unpack.c_str(), target.c_str()) != 0)
                componentStatus = 1;
            QvaCore::RemoveDirectory(unpack);
        }
        if (componentStatus != 0)
            status = ICF_W_PARTIAL;
        Raise(ctx, ICF_EVENT_INSTALLED, icf::Widen(target), icf::Widen(name), 0);

        auto rc = std::make_unique<GFRpc::CProductComponent>();
        const GFRpc::CProductComponent& c = *w.component;
        auto pick = [](const std::optional<int32_t>& have, int fromFeed) {
            return have.value_or(0) == -10 ? fromFeed : have.value_or(0);
        };
        rc->version = e.version;
        rc->componentClass = e.cls;
        rc->type = e.type;
        rc->platform = pick(c.platform, e.platform);
        rc->language = pick(c.language, e.language);
        rc->region = pick(c.region, e.region);
        rc->oem = pick(c.oem, e.oem);
        rc->path = target;
        rc->status = componentStatus;
        out->components->items.push_back(std::move(rc));
    }
    products->products.push_back(std::move(out));
    result.products.push_back(std::move(products));
    std::string xml;
    result.Print(xml);
    (*data)->text = icf::Widen(xml);
    return status;
}

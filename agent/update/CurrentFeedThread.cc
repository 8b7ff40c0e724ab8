#include "agent/update/CurrentFeedThread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/core/AgentServices.h"
#include "agent/update/InstallJournal.h"
#include "agent/update/InstallTransaction.h"
#include "gfrpc/components.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/xmlobject.h"

namespace fs = std::filesystem;

namespace GFAgent {

using namespace updatefs;

namespace {

constexpr const char* kTrace = "CurrentFeed";
constexpr size_t kConfigChars = 8192;
constexpr size_t kResultChars = 16384;

bool Matches(const std::optional<int32_t>& have, const std::optional<int32_t>& want)
{
    // -10 in the product file stands for any value: the relay's components are added so.
    return have.value_or(0) == -10 || have.value_or(0) == want.value_or(0);
}

std::wstring EscapeXml(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// ---- the library binding ----

bool ICFLibrary::Load(const std::string& path)
{
    if (IsLoaded()) {
        QvaCore::LogTrace(kTrace, "Reloading iCF library");
        m_Library.Unload();
    }
    if (!m_Library.Load(path)) {
        QvaCore::LogTrace(kTrace, "Failed to load iCF library");
        return false;
    }
    // The first five by plain look-up, the others through the typed family; the first missing name
    // stops the binding.
    bool ok = true;
#define ICF_BIND(name, result, args)                                                   \
    if (ok) {                                                                          \
        name = reinterpret_cast<name##_fn>(m_Library.GetSymbol(#name));                \
        ok = name != nullptr;                                                          \
    }
    ICF_FUNCTIONS(ICF_BIND)
#undef ICF_BIND
    if (!ok) {
        QvaCore::LogTrace(kTrace, "Failed to load iCF library: %s", m_Library.GetError().c_str());
        m_Library.Unload();
        return false;
    }
    QvaCore::LogTrace(kTrace, "Loaded iCF library");
    return true;
}

bool ICFLibrary::Unload()
{
    m_Library.Unload();
    return true;
}

// ---- the thread ----

CCurrentFeedThread::CCurrentFeedThread()
    : m_Install(wxGetApp().GetLibDir(), WithSlash(wxGetApp().GetWorkingDir()) + "qvm_components",
                [this] { return GetProductId(true); })
{
    CAgentServices& app = wxGetApp();
    m_LibDir = WithSlash(app.GetLibDir());
    m_LibDirNoSlash = m_LibDir.substr(0, m_LibDir.size() - 1);
    m_LibraryFile = m_LibDir + QvaCore::CDynamicLibrary::CanonicalizeName("icf");
    m_LogFile = m_LibDir + "icflogs/icf.log";
    m_DumpFile = m_LibDir + "icflogs/LnuDump.txt";
    m_QvmDir = WithSlash(app.GetWorkingDir()) + "qvm_components";
    RegisterComponentNotifier("icf", 0, 0, LoadiCFStatic, UnloadiCFStatic);
    // A request cut off earlier whose ending the event store could not yet confirm keeps its name: one
    // cut off since takes the next free one.
    for (const char* thread : {"CCurrentFeed", "CRelayServer"}) {
        const std::string request = GetRequestFile(thread);
        std::string free;
        for (int n = 0; n < 8; ++n) {
            const std::string cutOff = request + ".cutoff" + (n ? "." + std::to_string(n) : std::string());
            if (updatefs::Exists(cutOff))
                m_CutOffRequests.push_back(cutOff);
            else if (free.empty())
                free = cutOff;
        }
        if (!free.empty() && rename(request.c_str(), free.c_str()) == 0)
            m_CutOffRequests.push_back(free);
    }
}

CCurrentFeedThread::~CCurrentFeedThread()
{
    if (m_Icf.IsLoaded() && m_Icf.ICF_Shutdown)
        m_Icf.ICF_Shutdown();
}

std::wstring CCurrentFeedThread::StatusMessage(ICF_Status status)
{
    if (!m_Icf.IsLoaded() || !m_Icf.ICF_GetStatusMessage)
        return L"(library not loaded)";
    const ICF_StatusMessage m = m_Icf.ICF_GetStatusMessage(status);
    return m.text ? std::wstring(m.text) : std::wstring();
}

bool CCurrentFeedThread::LoadiCF()
{
    if (!m_Icf.Load(m_LibraryFile)) {
        QvaCore::LogError("9101|Failed to load libicf");
        return false;
    }
    ICF_Status status = m_Icf.ICF_Startup(nullptr);
    if (ICF_IS_ERROR(status)) {
        QvaCore::LogError("9101|Failed to startup %d:%s", static_cast<int>(status),
                          icf::Narrow(StatusMessage(status)).c_str());
        m_Icf.Unload();
        return false;
    }
    ICF_Version version{};
    status = m_Icf.ICF_GetVersion(&version);
    if (ICF_IS_ERROR(status))
        QvaCore::LogError("Failed to retrieve iCF version %d:%s", static_cast<int>(status),
                          icf::Narrow(StatusMessage(status)).c_str());
    else
        QvaCore::LogTrace(kTrace, "iCF Version: %llu.%llu.%llu", static_cast<unsigned long long>(version.major),
                          static_cast<unsigned long long>(version.minor),
                          static_cast<unsigned long long>(version.build));
    return true;
}

bool CCurrentFeedThread::UnloadiCF()
{
    if (m_Icf.IsLoaded()) {
        QvaCore::LogTrace(kTrace, "Unloading Current Feed");
        m_Icf.ICF_Shutdown();
        m_Icf.Unload();
    }
    return false;
}

void CCurrentFeedThread::UpdateConfig(bool force)
{
    CUpdateThread::UpdateConfig(force || wxGetApp().IsRelayEnabled());
}

bool CCurrentFeedThread::HasRollback() { return m_Install.HasRollback(); }

bool CCurrentFeedThread::RegisterComponentNotifier(const std::string& name, int cls, int type, NotifierFn load,
                                                   NotifierFn unload)
{
    if (m_NotifierCount >= kMaxNotifiers) {
        QvaCore::LogTrace(kTrace, "RegisterComponentNotifier failed - maxed out");
        return false;
    }
    if (!load && !unload) {
        QvaCore::LogTrace(kTrace, "RegisterComponentNotifier failed - null function");
        return false;
    }
    for (int i = 0; i < m_NotifierCount; ++i) {
        const SNotifier& n = m_Notifiers[i];
        if (n.cls == cls && n.type == type && n.load == load && n.unload == unload) {
            QvaCore::LogTrace(kTrace, "RegisterComponentNotifier failed - duplicate notifier class=%d type=%d", cls,
                              type);
            return false;
        }
    }
    m_Notifiers[m_NotifierCount++] = SNotifier{cls, type, false, load, unload, name};
    return true;
}

int CCurrentFeedThread::LoadiCFStatic()
{
    auto thread = wxGetApp().GetAuThread();
    if (!thread) {
        QvaCore::LogError("9101|No Current Feed Thread");
        return -1;
    }
    return thread->LoadiCF() ? 0 : 1;
}

int CCurrentFeedThread::UnloadiCFStatic()
{
    auto thread = wxGetApp().GetAuThread();
    if (!thread) {
        QvaCore::LogError("9101|No Current Feed Thread");
        return -1;
    }
    return thread->UnloadiCF() ? 0 : 1;
}

void CCurrentFeedThread::ClearNotified()
{
    for (int i = 0; i < m_NotifierCount; ++i)
        m_Notifiers[i].notified = false;
}

void CCurrentFeedThread::CallDistinct(bool load)
{
    for (int i = 0; i < m_NotifierCount; ++i) {
        NotifierFn fn = load ? m_Notifiers[i].load : m_Notifiers[i].unload;
        if (!fn)
            continue;
        bool seen = false;
        for (int k = 0; k < i; ++k)
            seen = seen || (load ? m_Notifiers[k].load : m_Notifiers[k].unload) == fn;
        if (seen)
            continue;
        QvaCore::LogTrace(kTrace, "Notify %s %s", m_Notifiers[i].name.c_str(), load ? "load" : "unload");
        fn();
    }
}

bool CCurrentFeedThread::DoUpdate()
{
    // A tree an earlier install left mixed is made whole first: it is what the snapshot copies.
    if (m_Install.HasInstallLeftovers())
        m_Install.RecoverInstall();
    // Without a whole snapshot nothing could be rolled back: nothing is installed.
    std::string why;
    if (!CreateSnapshot(&why)) {
        SetErrorEvent("9102|0|Failed to create snapshot %.256s", why.c_str());
        return false;
    }
    updatefs::KillPoint("snapshot");
    m_bChanged = false;
    const bool result = Update();
    EndSnapshot();
    return result;
}

// Where an install went in, the snapshot becomes the rollback copy and the last install's journal goes
// only then: a stop before finds the snapshot (or the rollback copy) beside it. Where none did (each
// was undone whole), the journal goes first: a start that finds a journal takes the snapshot beside it
// for the folders before the update, and one that finds the snapshot gone, nothing installed before.
void CCurrentFeedThread::EndSnapshot()
{
    if (m_bChanged) {
        CreateRollback();
        updatefs::KillPoint("update-rollback");
    } else {
        CInstallJournal::Remove(GetJournalFile());
    }
    CleanupSnapshot();
    updatefs::KillPoint("update-cleanup");
    CInstallJournal::Remove(GetJournalFile());
}

bool CCurrentFeedThread::Update()
{
    CAgentServices& app = wxGetApp();
    QvaCore::LogTrace(kTrace, "%.64s::doUpdate()", GetThreadName().c_str());
    ++m_RotationCounter;
    ICF_Status last = ICF_E_GENERIC;
    const uint64_t counter = static_cast<uint64_t>(m_RotationCounter);
    const int p = m_LastGoodSlot;
    for (int i = 0; i < p && !app.IsTerminating(); ++i) {
        const SSlot slot = m_Slots[i];
        if (!slot.first || !slot.count)
            continue;
        last = UpdateNotLocked(slot.first[counter % slot.count]);
        if (ICF_SEVERITY(last) == 0) {
            m_LastGoodSlot = i;
            return true;
        }
        if (ICF_IS_ERROR(last) && m_InstallErrno)
            return InstallFailed(last);
    }
    for (int n = p; n < kSlots; ++n) {
        if (app.IsTerminating())
            break;
        m_LastGoodSlot = n;
        const SSlot slot = m_Slots[n];
        if (!slot.first)
            continue;
        for (uint64_t k = 0; k < slot.count && !app.IsTerminating(); ++k) {
            last = UpdateNotLocked(slot.first[(k + counter) % slot.count]);
            if (ICF_SEVERITY(last) == 0)
                return true;
            if (ICF_IS_ERROR(last) && m_InstallErrno)
                return InstallFailed(last);
        }
    }
    m_LastGoodSlot = 0;
    QvaCore::LogError("9109|");
    SetErrorEvent("9102|%d|%s", static_cast<int>(last), icf::Narrow(StatusMessage(last)).c_str());
    return false;
}

// The disk, not the source, failed: other sources would fail the same way. The event gives the reason.
bool CCurrentFeedThread::InstallFailed(ICF_Status status)
{
    m_LastGoodSlot = 0;
    if (m_ProductFileFailed)
        SetErrorEvent("9102|%d|product.xml not saved: %s", static_cast<int>(status), strerror(m_InstallErrno));
    else
        SetErrorEvent("9102|%d|Install failed: %s", static_cast<int>(status), strerror(m_InstallErrno));
    return false;
}

std::wstring CCurrentFeedThread::GetiCFConfig(size_t capacity, const ICFRELAY_Source& source) const
{
    const std::wstring url = EscapeXml(source.address ? source.address : L"");
    std::wstring text = L"<icf_configuration version=\"1.0\"><network></network><index><server>" + url +
                        L"</server><fallback_id></fallback_id><serverini_id></serverini_id></index><download>"
                        L"</download><data></data><feedback><enabled>false</enabled></feedback><log> <directory>"
                        L"icflogs</directory> <level>400</level></log><control> <selfupdate>true</selfupdate>"
                        L"</control><information></information>";
    if (const ICFRELAY_Proxy* proxy = source.proxy) {
        auto w = [](const wchar_t* s) { return EscapeXml(s ? s : L""); };
        text += L"<proxy><enabled>true</enabled><type>" + std::wstring(proxy->kind == 0 ? L"http" : L"socks") +
                L"</type><server>" + w(proxy->host) + L"</server><port>" + std::to_wstring(proxy->port) +
                L"</port><username>" + w(proxy->user) + L"</username><password>" + w(proxy->password) +
                L"</password></proxy>";
    }
    text += L"</icf_configuration>";
    if (text.size() >= capacity)
        text.resize(capacity - 1);
    return text;
}

ICF_EventResult CCurrentFeedThread::icfCancelHandler(ICF_EventType event, ICF_EventMessage* message, void* user)
{
    auto* trap = static_cast<CTraceTrap*>(user);
    if (wxGetApp().IsTerminating()) {
        QvaCore::LogTrace(kTrace, " Cancel Update");
        return 0;
    }
    if (!message)
        return 1;
    const std::string first = icf::Narrow(message->first), second = icf::Narrow(message->second);
    switch (event) {
    case ICF_EVENT_DOWNLOAD_BEGIN:
        if (!message->pointer) {
            QvaCore::LogTrace(kTrace, " EventDownloadBegin: %s size=%u", second.c_str(), message->size);
            if (trap)
                trap->Log("%s", second.c_str());
        }
        break;
    case ICF_EVENT_INSTALL:
        QvaCore::LogTrace(kTrace, " EventInstall: %s/%s", first.c_str(), second.c_str());
        break;
    case ICF_EVENT_REMOVING:
        QvaCore::LogTrace(kTrace, " EventRemoving: %s", second.c_str());
        break;
    case ICF_EVENT_REMOVE_FAILED:
        QvaCore::LogTrace(kTrace, " EventRemoveFailed: %s", second.c_str());
        if (trap)
            trap->Log("%s remove failed\n", second.c_str());
        break;
    default:
        break;
    }
    return 1;
}

ICF_Status CCurrentFeedThread::UpdateNotLocked(const ICFRELAY_Source& source)
{
    if (!source.address || !*source.address) {
        QvaCore::LogTrace(kTrace, "UpdatingNotLocked - no source");
        return ICF_E_NO_SOURCE;
    }
    if (!m_Icf.IsLoaded())
        return ICF_E_NOT_STARTED;
    m_NotInstalled.clear();
    m_InstallError.clear();
    m_InstallErrno = 0;
    m_ProductFileFailed = false;
    const std::string url = icf::Narrow(source.address);
    QvaCore::LogTrace(kTrace, "Updating from source (%s)", url.c_str());
    const std::string productXml = GetProductInfo();
    const std::wstring product = icf::Widen(productXml);
    const std::wstring config = GetiCFConfig(kConfigChars, source);

    ICF_Data data = nullptr;
    ICF_Context context = nullptr;
    const ICF_Status dataStatus = m_Icf.ICF_CreateDataHandle(&data);
    const bool haveData = !ICF_IS_ERROR(dataStatus) && data;
    QvaCore::LogTrace(kTrace, "config:%s", icf::Narrow(config).c_str());
    ICF_Status status = m_Icf.ICF_CreateContext(&context, config.c_str());
    QvaCore::LogTrace(kTrace, "Create Context:%d|%s", static_cast<int>(status),
                      icf::Narrow(StatusMessage(status)).c_str());
    std::wstring result;
    bool haveResult = false;
    if (!ICF_IS_ERROR(status) && haveData) {
        for (ICF_EventType e : {ICF_EVENT_DOWNLOAD_BEGIN, ICF_EVENT_INSTALL, ICF_EVENT_INSTALLED, ICF_EVENT_REMOVING,
                                ICF_EVENT_REMOVE_FAILED})
            m_Icf.ICF_SubscribeEvent(&context, e, icfCancelHandler, &m_TraceTrap);
        status = m_Icf.ICF_Update(&context, product.c_str(), &data);
        QvaCore::LogTrace(kTrace, "Update:%d|%s", static_cast<int>(status), icf::Narrow(StatusMessage(status)).c_str());
        if (!ICF_IS_ERROR(status)) {
            std::vector<wchar_t> buffer(kResultChars, L'\0');
            const ICF_Status got = m_Icf.ICF_GetWideString(&data, buffer.data(), buffer.size());
            buffer.back() = L'\0';
            QvaCore::LogTrace(kTrace, "GetWideString:%d|%s", static_cast<int>(got), icf::Narrow(buffer.data()).c_str());
            if (!ICF_IS_ERROR(got)) {
                result = buffer.data();
                haveResult = true;
            } else {
                status = got;
            }
        }
    } else if (!haveData && !ICF_IS_ERROR(status)) {
        status = dataStatus;
    }
    // The message is taken, and the library's handles given back, before the result is applied: the
    // "icf" notifier may unload and load the library again while it is.
    if (context)
        m_Icf.ICF_DestroyContext(&context);
    if (haveData)
        m_Icf.ICF_DestroyDataHandle(&data);
    if (haveResult && !UpdateVersionFile(productXml, icf::Narrow(result)))
        status = ICF_E_VERSION_FILE;
    // Files or the product file that could not be written: that component keeps its old version, and
    // the update fails.
    if (!m_InstallError.empty())
        status = m_ProductFileFailed ? ICF_E_VERSION_FILE : ICF_E_INSTALL;
    // What the library unpacked for a version that did not go in gives its space back now.
    if (ICF_SEVERITY(status) != 0)
        if (auto saved = m_Install.InstalledProductInfo())
            RemoveExtraResources(*saved);
    const std::wstring message = StatusMessage(status);
    m_TraceTrap.Log("%s %s", url.c_str(), icf::Narrow(message).c_str());
    if (ICF_IS_ERROR(status))
        QvaCore::LogError("9108|%s", url.c_str());
    return status;
}

std::unique_ptr<GFRpc::CProductInformation> CCurrentFeedThread::LoadProductInfo()
{
    QvaCore::LogTrace(kTrace, "%.64s::LoadProductInfo()", GetThreadName().c_str());
    return m_Install.LoadProductInfo();
}

bool CCurrentFeedThread::SaveCurrentProductInfo(const GFRpc::CProductInformation* info)
{
    QvaCore::LogTrace(kTrace, "%.64s::SaveCurrentProductInfo()", GetThreadName().c_str());
    return m_Install.SaveProductInfo(info);
}

void CCurrentFeedThread::RemoveExtraResources(const GFRpc::CProductInformation& info)
{
    m_Install.RemoveExtraResources(info);
}

bool CCurrentFeedThread::CreateSnapshot(std::string* why) { return m_Install.CreateSnapshot(why); }

bool CCurrentFeedThread::CleanupSnapshot() { return m_Install.CleanupSnapshot(); }

bool CCurrentFeedThread::CreateRollback() { return m_Install.CreateRollback(); }

std::string CCurrentFeedThread::GetProductInfo()
{
    const bool relay = wxGetApp().IsRelayEnabled();
    const std::string id0 = GetProductId(false);
    const std::string agentId = GetProductId(true);
    std::unique_ptr<GFRpc::CProductInformation> info;
    for (int round = 0; round < 2; ++round) {
        info = LoadProductInfo();
        if (!info) {
            QvaCore::LogTrace(kTrace, "Fresh install");
            info = m_Install.FirstInstallProductInfo();
            if (!info)
                return std::string();
        }
        GFRpc::CProducts& products = *info->products[0];
        GFRpc::CProduct& product = *products.products[0];
        product.directory = m_LibDirNoSlash;
        if (product.id == id0)
            break;
        if (product.id == agentId) {
            QvaCore::LogTrace(kTrace, "QVA -> QVR upgrade");
            products.id = id0;
            product.id = id0;
            break;
        }
        QvaCore::LogTrace(kTrace, "%s -> %s product change", product.id.c_str(), id0.c_str());
        for (const std::string& copy : {GetRollbackDirectory(), m_QvmDir + "_roll"})
            QvaCore::RemoveDirectory(copy);
        QvaCore::RemoveDirectory(m_LibDir + "resource");
        if (round == 1 || unlink(GetProductFile().c_str()) != 0) {
            QvaCore::LogTrace(kTrace, "Failed to change product");
            return std::string();
        }
    }
    GFRpc::CProduct& product = *info->products[0]->products[0];
    auto& components = product.components->items;
    if (relay) {
        for (int type : {2211, 2212, 2213}) {
            bool found = false;
            for (const auto& c : components)
                found = found || (c->componentClass.value_or(0) == 22 && c->type.value_or(0) == type);
            if (found)
                continue;
            QvaCore::LogTrace(kTrace, "Adding c%dt%d to component list", 22, type);
            auto c = std::make_unique<GFRpc::CProductComponent>();
            c->version = "0";
            c->componentClass = 22;
            c->type = type;
            c->platform = c->language = c->region = c->oem = -10;
            components.push_back(std::move(c));
        }
    }
    for (const auto& products : info->products)
        for (const auto& p : products->products)
            for (const auto& c : p->components->items)
                c->resourcePath = m_LibDirNoSlash + "/resource/c%(class)t%(type)/%(version)";
    RemoveExtraResources(*info);
    std::string xml;
    info->Print(xml);
    std::string out;
    out.reserve(xml.size());
    for (char ch : xml)
        if (ch != '\t' && ch != '\r' && ch != '\n')
            out += ch;
    return out;
}

bool CCurrentFeedThread::UpdateVersionFile(const std::string& productXml, const std::string& resultXml)
{
    GFRpc::CProductInformation product;
    GFRpc::CUpdateResult result;
    std::string error;
    if (!product.Parse(productXml, &error) || !result.Parse(resultXml, &error) || product.products.empty() ||
        product.products[0]->products.empty()) {
        QvaCore::LogTrace(kTrace, "UpdateVersionFile: %s", error.c_str());
        return false;
    }
    ClearNotified();
    GFRpc::CProduct& target = *product.products[0]->products[0];
    // Placeholders of the resource paths are the library's; the stored file keeps the paths only.
    for (const auto& c : target.components->items)
        c->resourcePath.reset();
    for (const auto& products : result.products)
        for (const auto& p : products->products)
            for (const auto& c : p->components->items) {
                QvaCore::LogTrace(kTrace, "Update Component type=%d status=%d", c->type.value_or(0),
                                  c->status.value_or(-1));
                if (c->status.value_or(-1) == 0 && UpdateComponent(product, target, *c))
                    continue;
                // Named by the library but left out: the update's event says which.
                char name[160];
                snprintf(name, sizeof name, "c%dt%d %.64s", c->componentClass.value_or(0), c->type.value_or(0),
                         c->version.c_str());
                QvaCore::LogTrace(kTrace, "Update Component %s not installed (status %d)", name,
                                  c->status.value_or(-1));
                m_TraceTrap.Log("%s not installed", name);
                m_NotInstalled.push_back(name);
            }
    for (int i = 0; i < m_NotifierCount; ++i) {
        SNotifier& n = m_Notifiers[i];
        if (!n.notified || !n.load)
            continue;
        QvaCore::LogTrace(kTrace, "Notify %s load", n.name.c_str());
        const NotifierFn fn = n.load;
        fn();
        for (int k = 0; k < m_NotifierCount; ++k)
            if (m_Notifiers[k].load == fn)
                m_Notifiers[k].notified = false;
    }
    const bool saved = SaveCurrentProductInfo(&product);
    const int saveError = errno;
    if (!saved && !m_InstallErrno) {
        m_InstallError = GetProductFile() + ": " + strerror(saveError);
        m_InstallErrno = saveError;
        m_ProductFileFailed = true;
        m_TraceTrap.Log("Failed to save %s", m_InstallError.c_str());
    }
    return saved;
}

bool CCurrentFeedThread::UpdateComponent(GFRpc::CProductInformation& info, GFRpc::CProduct& product,
                                         const GFRpc::CProductComponent& component)
{
    const int cls = component.componentClass.value_or(0), type = component.type.value_or(0);
    for (int i = 0; i < m_NotifierCount; ++i) {
        SNotifier& n = m_Notifiers[i];
        if (n.notified || (n.cls != -1 && n.cls != cls) || (n.type != -1 && n.type != type))
            continue;
        n.notified = true;
        if (!n.unload)
            continue;
        bool shared = false;
        for (int k = 0; k < m_NotifierCount; ++k)
            shared = shared || (k != i && m_Notifiers[k].notified && m_Notifiers[k].unload == n.unload && k < i);
        if (!shared) {
            QvaCore::LogTrace(kTrace, "Notify %s unload", n.name.c_str());
            n.unload();
        }
    }
    GFRpc::CProductComponent* entry = nullptr;
    for (const auto& c : product.components->items)
        if (c->componentClass.value_or(0) == cls && c->type.value_or(0) == type && Matches(c->platform, component.platform) &&
            Matches(c->language, component.language) && Matches(c->region, component.region) &&
            Matches(c->oem, component.oem)) {
            entry = c.get();
            break;
        }
    if (!entry)
        return false;
    // What the library names must be its own unpacked files under the library's resource directory.
    const std::string newPath = component.path.value_or(std::string());
    if (!IsVersion(component.version)) {
        QvaCore::LogError("UpdateComponent() - refused version %.64s", component.version.c_str());
        return false;
    }
    if (newPath.empty() || !ResolvesUnder(newPath, m_LibDir + "resource") || !IsDir(newPath)) {
        QvaCore::LogError("UpdateComponent() - refused path %.256s", newPath.c_str());
        return false;
    }
    const std::string oldDir = entry->path && !entry->path->empty() ? WithSlash(*entry->path) : std::string();
    const std::string newDir = WithSlash(newPath);
    std::string install = m_LibDir;
    if (type == 2211 || type == 2213) {
        install = m_QvmDir + "/";
        std::error_code ec;
        fs::create_directories(install, ec);
        chmod(install.c_str(), 0700);
    }
    QvaCore::LogTrace(kTrace, "UpdateComponent() install %s", newDir.c_str());
    // The old version's files go with it, nested folders included; one outside the library directory
    // is not the library's to take.
    const bool oldInLib = !oldDir.empty() && oldDir != newDir && ResolvesUnder(oldDir, m_LibDir);
    CInstallJournal journal;
    journal.cls = cls;
    journal.type = type;
    journal.from = entry->version;
    journal.to = component.version;
    journal.install = install;
    std::string failed;
    int error = m_Install.PlanInstall(newDir, oldInLib ? oldDir : std::string(), journal, failed);
    struct SFields {
        std::string version;
        std::optional<int32_t> componentClass, type, platform, language, region, oem;
        std::optional<std::string> path;
    } const before{entry->version, entry->componentClass, entry->type, entry->platform, entry->language,
                   entry->region,  entry->oem,            entry->path};
    auto takeNew = [&] {
        entry->version = component.version;
        entry->componentClass = cls;
        entry->type = type;
        entry->platform = component.platform;
        entry->language = component.language;
        entry->region = component.region;
        entry->oem = component.oem;
        entry->path = newPath;
    };
    bool productFailed = false;
    if (!error)
        error = m_Install.InstallFiles(newDir, journal, failed, [&](int& why) {
            takeNew();
            if (SaveCurrentProductInfo(&info))
                return true;
            why = errno ? errno : EIO;
            entry->version = before.version;
            entry->componentClass = before.componentClass;
            entry->type = before.type;
            entry->platform = before.platform;
            entry->language = before.language;
            entry->region = before.region;
            entry->oem = before.oem;
            entry->path = before.path;
            productFailed = true;
            return false;
        });
    if (error) {
        const std::string why = failed + ": " + strerror(error);
        if (productFailed)
            QvaCore::LogError("UpdateComponent() - product file not written %.512s", why.c_str());
        else
            QvaCore::LogError("UpdateComponent() - install failed %.512s", why.c_str());
        m_TraceTrap.Log("%s %s", productFailed ? "Failed to save" : "Install failed", why.c_str());
        if (!m_InstallErrno) {
            m_InstallError = why;
            m_InstallErrno = error;
            m_ProductFileFailed = productFailed;
        }
        return false;
    }
    if (oldInLib)
        QvaCore::RemoveDirectory(oldDir);
    // Only an update that installed something replaces the rollback copy: one that installed nothing
    // keeps the way back to the version before the last install.
    m_bChanged = true;
    return true;
}

// At start, before the library is loaded (it may itself be the component that was cut off).
void CCurrentFeedThread::FinishCutOffInstall()
{
    std::lock_guard<std::timed_mutex> lock(m_UpdateLock);
    QvaCore::LogTrace(kTrace, "%.64s::FinishCutOffInstall()", GetThreadName().c_str());
    // A request whose event was recorded had ended: that event, unless it went out before the stop.
    std::vector<std::string> open;
    for (const std::string& path : m_CutOffRequests)
        switch (EndRecordedRequest(path)) {
        case ERecorded::Ended:
            break;
        case ERecorded::Undecided:
            m_Undecided.emplace_back(path, std::chrono::steady_clock::now());
            break;
        case ERecorded::None:
            if (updatefs::Exists(path))
                open.push_back(path);
            break;
        }
    m_CutOffRequests.clear();
    // What the recovery says ends every request the stop cut off; without it each ends on its own.
    QvaCore::LogLevel level = QvaCore::LogLevel_Info;
    std::string recovered;
    m_Install.RecoverInstall([&](QvaCore::LogLevel l, const std::string& text) {
        level = l;
        recovered = text;
    });
    if (!recovered.empty()) {
        EndRequests(open, level, recovered);
        return;
    }
    for (const std::string& path : open) {
        SRequestRecord record;
        if (!ReadRequest(path, record)) {
            unlink(path.c_str());
            continue;
        }
        if (record.action.rfind("rollback", 0) == 0) {
            // A rollback that went through used its copy up.
            if (HasRollback())
                EndRequests({path}, QvaCore::LogLevel_Info,
                            "9112|1|Rollback Failure: cut off by a stop before it ended");
            else
                EndRequests({path}, QvaCore::LogLevel_Info, "9111|Rollback Success");
        } else {
            EndRequests({path}, QvaCore::LogLevel_Error,
                        "9102|" + std::to_string(static_cast<int>(ICF_E_CANCELLED)) +
                            "|Update cut off by a stop before it ended");
        }
    }
}

bool CCurrentFeedThread::DoRollback()
{
    QvaCore::LogTrace(kTrace, "Rollback()");
    if (!HasRollback()) {
        EndRequest(QvaCore::LogLevel_Info, "9111|Rollback Success");
        return true;
    }
    ClearNotified();
    CallDistinct(false);
    std::string why;
    const bool replaced = m_Install.RollBack(&why);
    ClearNotified();
    CallDistinct(true);
    if (!replaced) {
        EndRequest(QvaCore::LogLevel_Info, "9112|1|Rollback Failure: " + why);
        return false;
    }
    EndRequest(QvaCore::LogLevel_Info, "9111|Rollback Success");
    return true;
}

ICF_Status CCurrentFeedThread::SelfUpdate(const std::string& url, std::vector<std::string>* report,
                                          std::string* cause)
{
    QvaCore::LogTrace(kTrace, "%.64s::SelfUpdate()", GetThreadName().c_str());
    std::wstring address = icf::Widen(url);
    ICFRELAY_Source source{};
    source.address = address.data();
    std::lock_guard<std::timed_mutex> lock(m_UpdateLock);
    if (m_Install.HasInstallLeftovers())
        m_Install.RecoverInstall();
    std::string why;
    if (!CreateSnapshot(&why)) {
        if (report)
            report->push_back("Failed to create snapshot " + why);
        if (cause)
            *cause = "snapshot: " + why.substr(why.rfind(": ") == std::string::npos ? 0 : why.rfind(": ") + 2);
        return ICF_E_GENERIC;
    }
    m_bChanged = false;
    const ICF_Status status = UpdateNotLocked(source);
    EndSnapshot();
    if (cause && ICF_IS_ERROR(status))
        *cause = m_InstallErrno ? strerror(m_InstallErrno) : icf::Narrow(StatusMessage(status));
    if (report) {
        // A failure's first line is why: the library's status message.
        if (ICF_IS_ERROR(status))
            report->push_back(icf::Narrow(StatusMessage(status)));
        if (!m_InstallError.empty())
            report->push_back((m_ProductFileFailed ? "Failed to save " : "Install failed ") + m_InstallError);
        for (const std::string& name : m_NotInstalled)
            report->push_back(name + " not installed");
    }
    return status;
}

std::unique_ptr<GFRpc::CCfComponentInfoResult> CCurrentFeedThread::GetComponentInfo(int& status, std::string& text)
{
    QvaCore::LogTrace(kTrace, "%.64s::GetComponentInfo()", GetThreadName().c_str());
    auto result = std::make_unique<GFRpc::CCfComponentInfoResult>();
    status = 0;
    text.clear();
    auto addProduct = [&](const std::string& id) {
        ICFRELAY_Product p{};
        if (!StringToProduct(id, p))
            return;
        ICFRELAY_EntityItem e{};
        memcpy(&e, &p, sizeof e);
        if (auto info = CUpdateThread::GetComponentInfo(e, true))
            result->components.push_back(std::move(info));
    };
    auto info = LoadProductInfo();
    if (!info) {
        addProduct(GetProductId(false));
        return result;
    }
    for (const auto& products : info->products)
        for (const auto& p : products->products) {
            addProduct(p->id);
            for (const auto& c : p->components->items) {
                const int pl = c->platform.value_or(0), la = c->language.value_or(0), re = c->region.value_or(0),
                          oe = c->oem.value_or(0);
                if (pl == -10 || la == -10 || re == -10 || oe == -10)
                    continue;
                auto ci = std::make_unique<GFRpc::CCfComponentInfo>();
                ci->componentClass = c->componentClass.value_or(0);
                ci->type = c->type.value_or(0);
                ci->platform = pl;
                ci->language = la;
                ci->region = re;
                ci->oem = oe;
                ConvertVersionFormatCF2UI(*ci->componentClass, *ci->type, c->version, ci->version);
                char id[128];
                snprintf(id, sizeof id, "c%dt%dl%dp%dr%do%d", *ci->componentClass, *ci->type, la, pl, re, oe);
                ci->name = id;
                result->components.push_back(std::move(ci));
            }
        }
    return result;
}

}  // namespace GFAgent

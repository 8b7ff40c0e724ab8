// The SSL key service and its workers.
#include "agent/events/SSLCertThread.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/config/RSAKey.h"
#include "common/byteorder.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

constexpr int kMaxWorkers = 64;
constexpr size_t kRequestsPerWorker = 8;
constexpr unsigned long kMaxCiphertext = 1024;
constexpr uint16_t kSsl3 = 0x0300;

bool Terminating()
{
    CAgentServices* app = wxGetAppPtr();
    return app && app->IsTerminating();
}

bool TestMode()
{
    CAgentServices* app = wxGetAppPtr();
    return app && app->IsTestMode();
}

int ProcessorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(std::min(n, 4096L)) : 1;
}

// Stops a thread and waits for its end, through the application when there is one.
void StopAndJoin(QvaCore::CRunnable* thread)
{
    if (CAgentServices* app = wxGetAppPtr()) {
        app->StopThread(thread);
        return;
    }
    thread->requestExit();
    thread->interrupt();
    thread->join();
}

class CApplicationKeyDevice : public CSSLKeyDevice {
public:
    bool Available() override { return Config() != nullptr; }
    // The request's data is a copy of this device's own, valid until its next read (one reader).
    bool ReadRequest(uint8_t (&header)[QVA_SSL_REQUEST_HEADER], const uint8_t*& data, uint32_t& length) override
    {
        auto config = Config();
        if (!config || !config->GetDriverSSLRequest(header, m_Data))
            return false;
        data = m_Data.data();
        length = uint32_t(m_Data.size());
        return true;
    }
    bool SendResponse(const void* response, uint32_t length) override
    {
        auto config = Config();
        return config && config->SSLResponse(response, length);
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        auto config = Config();
        return config && config->getSSLCredential(id, host, credential);
    }

private:
    static std::shared_ptr<CConfigUpdateThread> Config()
    {
        CAgentServices* app = wxGetAppPtr();
        return app ? app->GetConfigUpdateThread() : nullptr;
    }

    std::vector<uint8_t> m_Data;
};

static_assert(int(QVA_SSL_REQUEST_HEADER) == int(QVI_SSL_REQUEST_HDR));

}  // namespace

std::shared_ptr<CSSLKeyDevice> CSSLKeyDevice::FromApplication()
{
    return std::make_shared<CApplicationKeyDevice>();
}

// ---- the service ----

CSSLCertThread::SLimits CSSLCertThread::ComputeLimits(int processors, long long threadsPerCpu, long long queueSizeMax)
{
    if (processors <= 0)
        processors = 1;
    long long perCpu = threadsPerCpu < 0 ? 2 : threadsPerCpu;
    long long workers = std::clamp(perCpu * processors, 1LL, (long long)kMaxWorkers);
    if (perCpu > kMaxWorkers)
        workers = kMaxWorkers;
    long long queue = queueSizeMax < 0 ? workers * 128 : queueSizeMax;
    // A queue beyond what the module can have outstanding at once only holds memory.
    queue = std::clamp(queue, 1LL, 1LL << 20);
    return {int(workers), size_t(queue)};
}

CSSLCertThread::CSSLCertThread(std::shared_ptr<CSSLKeyDevice> device)
    : m_pDevice(device ? std::move(device) : CSSLKeyDevice::FromApplication()), m_Processors(ProcessorCount())
{
    long long perCpu = -1, queue = -1;
    CAgentServices* app = wxGetAppPtr();
    const QvaCore::CSettings* settings = app && app->GetSettingsObject() ? app->GetSettingsObject()
                                                                         : QvaCore::CSettings::Get();
    if (settings) {
        perCpu = settings->ReadLong("SSL/ThreadsPerCpu", -1);
        queue = settings->ReadLong("SSL/QueueSizeMax", -1);
    }
    m_Limits = ComputeLimits(m_Processors, perCpu, queue);
    m_bTrace = QvaCore::IsTraceOn() && QvaCore::IsAllowedTraceMask(s_Trace);
}

CSSLCertThread::CSSLCertThread(std::shared_ptr<CSSLKeyDevice> device, SLimits limits, int processors)
    : m_pDevice(std::move(device)), m_Limits(limits), m_Processors(processors > 0 ? processors : 1)
{
    m_bTrace = QvaCore::IsTraceOn() && QvaCore::IsAllowedTraceMask(s_Trace);
}

CSSLCertThread::~CSSLCertThread()
{
    requestExit();
    interrupt();
    join();
    ShutdownWorkerThreads();
}

void CSSLCertThread::interrupt()
{
    if (m_pDevice)
        m_pDevice->InterruptReader();
    QvaCore::CRunnable::interrupt();
}

void CSSLCertThread::OnRun()
{
    QvaCore::LogTrace(s_Trace, "CSSLCertThread::OnRun()");
    if (TestMode() || !m_pDevice || !m_pDevice->Available())
        return;
    ManageWorkerThreads(0);
    while (!Terminating() && !TestDestroy(0)) {
        if (!m_pDevice->Available()) {
            TestDestroy(250);
            continue;
        }
        // The read blocks until the module queues a request; interrupt() ends it.
        uint8_t header[QVA_SSL_REQUEST_HEADER];
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (m_pDevice->ReadRequest(header, data, length)) {
            ProcessDriverData(header, data, length);
            continue;
        }
        TestDestroy(250);
    }
}

void CSSLCertThread::OnExit()
{
    QvaCore::LogTrace(s_Trace, "CSSLCertThread::OnExit()");
    ShutdownWorkerThreads();
}

bool CSSLCertThread::ProcessDriverData(const uint8_t* header, const uint8_t* data, unsigned int dataLen)
{
    QvaCore::LogTrace(s_Trace, "ProcessDriverData(dataLen=%u)", dataLen);
    uint32_t preMasterLen = qv::load_be32(header);
    if (preMasterLen > dataLen) {
        // The module holds the connection until it has an answer: give it an empty one.
        QvaCore::LogWarning("SSL decryption request contained bad data: preMasterLen=%d, dataLen=%u", int(preMasterLen),
                            dataLen);
        SendSSLCertResponse(header, nullptr, 0);
        return !Terminating();
    }
    bool queued = false;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Queue.size() < m_Limits.queue) {
            std::string entry(reinterpret_cast<const char*>(header), QVA_SSL_REQUEST_HEADER);
            if (dataLen)
                entry.append(reinterpret_cast<const char*>(data), dataLen);
            m_Queue.push_back(std::move(entry));
            queued = true;
        }
        length = m_Queue.size();
    }
    if (!queued) {
        SendSSLCertResponse(header, nullptr, 0);
        QvaCore::LogError("CSSLCertThread::ProcessDriverData() - SSL decryption queue size exceeded.");
    } else {
        ManageWorkerThreads(length);
        m_QueueSignal.notify_one();
    }
    if (m_bTrace)
        QvaCore::LogTrace(s_Trace, "Added %llu items to the queue.  Queue size is currently %llu",
                          (unsigned long long)(queued ? 1 : 0), (unsigned long long)QueueLength());
    return !Terminating();
}

bool CSSLCertThread::SendSSLCertResponse(const uint8_t* request, const uint8_t* secret, unsigned long length)
{
    if (!secret)
        length = 0;
    std::vector<uint8_t> answer(QVA_SSL_RESPONSE_MIN + length, 0);
    qv::store_be32(answer.data(), uint32_t(length));
    // The module's identity words (its domain and connection key) go back unchanged.
    std::memcpy(answer.data() + 8, request + 8, QVA_SSL_RESPONSE_HEADER - 8);
    if (length)
        std::memcpy(answer.data() + QVA_SSL_RESPONSE_HEADER, secret, length);
    if (!m_pDevice || !m_pDevice->Available())
        return false;
    return m_pDevice->SendResponse(answer.data(), uint32_t(answer.size()));
}

size_t CSSLCertThread::QueueLength()
{
    std::lock_guard<std::mutex> lock(m_QueueLock);
    return m_Queue.size();
}

int CSSLCertThread::ServingWorkers() const
{
    std::lock_guard<std::mutex> lock(m_SlotsLock);
    int n = 0;
    for (const auto& worker : m_Slots)
        n += worker && worker->IsServing();
    return n;
}

void CSSLCertThread::ManageWorkerThreads(size_t queued)
{
    std::lock_guard<std::mutex> lock(m_SlotsLock);
    if (m_Slots.empty())
        m_Slots.resize(size_t(m_Limits.workers));
    size_t running = 0;
    for (auto& worker : m_Slots) {
        if (!worker)
            continue;
        if (worker->IsServing()) {
            running++;
            continue;
        }
        // Ended, or ending by itself: it takes nothing more from the queue.
        StopAndJoin(worker.get());
        worker.reset();
    }
    if (running * kRequestsPerWorker >= queued)
        return;
    size_t wanted = (queued + kRequestsPerWorker - 1) / kRequestsPerWorker;
    for (size_t i = 0; i < m_Slots.size() && running < wanted; i++) {
        if (m_Slots[i])
            continue;
        auto worker = std::make_unique<CSSLCertThreadWorker>(*this, int(i), int(i) % m_Processors);
        if (!worker->start(50, true))
            continue;
        m_Slots[i] = std::move(worker);
        running++;
    }
}

void CSSLCertThread::ShutdownWorkerThreads()
{
    std::lock_guard<std::mutex> slots(m_SlotsLock);
    for (auto& worker : m_Slots)
        if (worker)
            worker->requestExit();
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Queue.empty() || !m_Queue.back().empty())
            m_Queue.emplace_back();
    }
    m_QueueSignal.notify_all();
    QvaCore::LogTrace(s_Trace, "Waiting for %llu worker threads to shut down.", (unsigned long long)m_Slots.size());
    for (auto& worker : m_Slots) {
        if (!worker)
            continue;
        StopAndJoin(worker.get());
        worker.reset();
    }
    m_Slots.clear();
}

void CSSLCertThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(s_Trace, "CSSLCertThread::OnSecurityConfigurationChanged()");
    std::lock_guard<std::mutex> lock(m_SlotsLock);
    for (auto& worker : m_Slots)
        if (worker && worker->isRunning())
            worker->InvalidateKeyCache();
}

CSSLCertThread::ETake CSSLCertThread::TakeEntry(CSSLCertThreadWorker& worker, std::string& entry, uint32_t lastWork)
{
    std::unique_lock<std::mutex> lock(m_QueueLock);
    auto ready = [&] { return !m_Queue.empty() || worker.IsExitRequested(); };
    // The queue is looked at before the idle check, and the decision to end is taken under the lock:
    // a request queued at that moment is either taken here or finds this worker no longer serving.
    if (!ready()) {
        if (QvaCore::SystemTickCount() - lastWork > m_IdleMs) {
            worker.m_bEnding = true;
            return ETake::Idle;
        }
        m_QueueSignal.wait_for(lock, std::chrono::milliseconds(m_WaitMs), ready);
    }
    if (m_Queue.empty())
        return ETake::Nothing;
    if (m_Queue.front().empty()) {
        // The shutdown marker stays for the other workers.
        worker.m_bEnding = true;
        return ETake::Shutdown;
    }
    entry = std::move(m_Queue.front());
    m_Queue.pop_front();
    return ETake::Entry;
}

// ---- a worker ----

CSSLCertThreadWorker::CSSLCertThreadWorker(CSSLCertThread& service, int slot, int)
    : m_Service(service), m_Slot(slot)
{
    char name[32];
    snprintf(name, sizeof name, "CSSLCertThreadWorker%d", slot);
    m_Name = name;
}

CSSLCertThreadWorker::~CSSLCertThreadWorker()
{
    requestExit();
    interrupt();
    join();
}

void CSSLCertThreadWorker::OnRun()
{
    const char* name = m_Name.c_str();
    QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s::OnRun()", name);
    uint32_t lastCull = QvaCore::SystemTickCount();
    uint32_t lastWork = lastCull;
    while (!Terminating() && !TestDestroy(0)) {
        uint32_t now = QvaCore::SystemTickCount();
        if (now - lastCull > m_Service.m_CullMs) {
            CullKeyCache();
            lastCull = now;
        }
        std::string entry;
        switch (m_Service.TakeEntry(*this, entry, lastWork)) {
        case CSSLCertThread::ETake::Idle:
            QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s: shutting down since we're idle", name);
            return;
        case CSSLCertThread::ETake::Shutdown:
            QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s: shutting down.", name);
            return;
        case CSSLCertThread::ETake::Nothing:
            continue;
        case CSSLCertThread::ETake::Entry:
            QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s: pulled an item off the work queue.", name);
            ProcessSSLCertRequest(entry);
            lastWork = QvaCore::SystemTickCount();
            break;
        }
    }
    m_bEnding = true;
}

void CSSLCertThreadWorker::OnExit()
{
    m_bEnding = true;
    QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s::OnExit()", m_Name.c_str());
    ClearKeyCache();
}

void CSSLCertThreadWorker::ProcessSSLCertRequest(const std::string& request)
{
    const char* name = m_Name.c_str();
    const auto* header = reinterpret_cast<const uint8_t*>(request.data());
    if (request.size() < QVA_SSL_REQUEST_HEADER)
        return;
    const uint8_t* data = header + QVA_SSL_REQUEST_HEADER;
    const size_t dataLen = request.size() - QVA_SSL_REQUEST_HEADER;
    uint32_t length = qv::load_be32(header + offsetof(ssl_request_st, data_len));
    auto empty = [&] { m_Service.SendSSLCertResponse(header, nullptr, 0); };

    CRSAKey* key = GetKey(int32_t(qv::load_be32(header + offsetof(ssl_request_st, key_id))));
    if (!key)
        return empty();
    uint32_t kx = qv::load_be32(header + offsetof(ssl_request_st, kx));
    if (kx != QVA_SSL_KX_RSA) {
        QvaCore::LogError("%.64s::ProcessSSLCertRequest() - Unsupported key exchange method = %d", name, int(kx));
        return empty();
    }
    uint16_t version = qv::load_be16(header + offsetof(ssl_request_st, ver_major));
    if ((version >> 8) <= 2) {
        QvaCore::LogError("%.64s::ProcessSSLCertRequest() - Unsupported Protocol version", name);
        return empty();
    }
    if (length > dataLen)
        return empty();
    const uint8_t* cipher = data;
    unsigned long cipherLen = length;
    if (version != kSsl3) {
        // TLS puts the secret's own 2-byte length before it; it must say what follows.
        if (length < 2 || qv::load_be16(data) != length - 2) {
            QvaCore::LogError("%.64s::ProcessSSLCertRequest() - premaster key length does not match its data", name);
            return empty();
        }
        cipher = data + 2;
        cipherLen = length - 2;
    }
    if (cipherLen > kMaxCiphertext) {
        QvaCore::LogError("%.64s::ProcessSSLCertRequest() - premaster key too large", name);
        return empty();
    }
    // The key writes up to its modulus size, which may exceed the largest ciphertext taken.
    std::vector<uint8_t> secret(std::max<size_t>(kMaxCiphertext, key->Size()));
    unsigned long secretLen = 0;
    if (!key->Decrypt(cipherLen, cipher, secret.data(), secret.size(), secretLen))
        return empty();
    bool sent = m_Service.SendSSLCertResponse(header, secret.data(), secretLen);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!sent)
        empty();
}

CRSAKey* CSSLCertThreadWorker::GetKey(int id)
{
    const char* name = m_Name.c_str();
    if (m_bInvalidate)
        ClearKeyCache();
    auto it = m_KeyCache.find(id);
    if (it != m_KeyCache.end()) {
        QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s: found existing key for SSL configuration %d in my private key cache",
                          name, id);
        it->second.lastUse = QvaCore::SystemTickCount();
        return it->second.key.get();
    }
    GFRpc::CSSLHostConfiguration host;
    GFRpc::CSSLCredential credential;
    if (!m_Service.Device().GetCredential(id, &host, &credential)) {
        QvaCore::LogError("%.64s::GetKey() - unable to locate SSL credential for SSL host configuration '%.128s' with ID %d",
                          name, host.name.empty() ? "<Not Found>" : host.name.c_str(), id);
        return nullptr;
    }
    std::unique_ptr<CRSAKey> key(CRSAKey::Create(credential));
    if (!key)
        return nullptr;
    QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s: adding key for SSL configuration %d to my private key cache", name,
                      id);
    CRSAKey* borrowed = key.get();
    m_KeyCache[id] = SCacheEntry{QvaCore::SystemTickCount(), std::move(key)};
    return borrowed;
}

void CSSLCertThreadWorker::CullKeyCache()
{
    if (m_bInvalidate) {
        ClearKeyCache();
        return;
    }
    uint32_t now = QvaCore::SystemTickCount();
    for (auto it = m_KeyCache.begin(); it != m_KeyCache.end();) {
        if (now - it->second.lastUse > m_Service.m_KeyDisuseMs) {
            QvaCore::LogTrace(CSSLCertThread::s_Trace,
                              "%.64s: removing key for SSL configuration %d from my private key cache due to inactivity",
                              m_Name.c_str(), it->first);
            it = m_KeyCache.erase(it);
        } else {
            ++it;
        }
    }
}

void CSSLCertThreadWorker::ClearKeyCache()
{
    QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s::ClearKeyCache()", m_Name.c_str());
    m_KeyCache.clear();
    m_bInvalidate = false;
}

void CSSLCertThreadWorker::InvalidateKeyCache()
{
    QvaCore::LogTrace(CSSLCertThread::s_Trace, "%.64s::InvalidateKeyCache()", m_Name.c_str());
    m_bInvalidate = true;
}

}  // namespace GFAgent

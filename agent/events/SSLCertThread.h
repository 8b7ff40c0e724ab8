#pragma once
// The SSL key service: reads the module's key requests from its SSL device, decrypts each RSA-encrypted
// pre-master secret with the private key of the SSL credential the request's SSL host configuration
// names, and answers the module with the secret, or with an empty answer when it cannot. The work is
// spread over a pool of workers that grows with the queue and shrinks by idleness; each worker keeps
// its own cache of loaded keys.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/qva_ssl.h"
#include "qvacore/Runnable.h"

namespace GFRpc {
class CSSLHostConfiguration;
class CSSLCredential;
}  // namespace GFRpc

namespace GFAgent {

class CRSAKey;
class CSSLCertThread;

// What the service needs of the module and the configuration. The default goes through the
// application's configuration thread; tests give doubles.
class CSSLKeyDevice {
public:
    virtual ~CSSLKeyDevice() = default;
    // False when there is nobody to ask (no configuration thread).
    virtual bool Available() = 0;
    // The next request: blocks until one is queued or the reading thread is interrupted. `data`
    // stays valid until the next read.
    virtual bool ReadRequest(uint8_t (&header)[QVA_SSL_REQUEST_HEADER], const uint8_t*& data, uint32_t& length) = 0;
    // Hands one answer to the module; false when it refuses it.
    virtual bool SendResponse(const void* response, uint32_t length) = 0;
    // Copies of the SSL host configuration with this id and of the credential it names.
    virtual bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) = 0;
    // Ends a blocked ReadRequest where a signal does not.
    virtual void InterruptReader() {}
    // The application's configuration thread.
    static std::shared_ptr<CSSLKeyDevice> FromApplication();
};

// One worker of the pool.
class CSSLCertThreadWorker : public QvaCore::CRunnable {
public:
    CSSLCertThreadWorker(CSSLCertThread& service, int slot, int processor);
    ~CSSLCertThreadWorker() override;
    std::string GetThreadName() const override { return m_Name; }

    // Answers one queued request (header, then its data at offset 80), exactly once.
    void ProcessSSLCertRequest(const std::string& request);
    // A borrowed key for the SSL host configuration id, loaded on first use; null when none can be had.
    CRSAKey* GetKey(int id);
    void CullKeyCache();
    void ClearKeyCache();
    // Asks the worker to empty its cache at its next look-up or cull (any thread).
    void InvalidateKeyCache();
    // Running and not on its way out: what the worker manager counts.
    bool IsServing() const { return isRunning() && !m_bEnding.load(); }
    size_t CachedKeys() const { return m_KeyCache.size(); }

protected:
    void OnRun() override;
    void OnExit() override;

private:
    struct SCacheEntry {
        uint32_t lastUse;
        std::unique_ptr<CRSAKey> key;
    };

    CSSLCertThread& m_Service;
    int m_Slot;
    std::string m_Name;
    std::unordered_map<int, SCacheEntry> m_KeyCache;  // this worker's thread only
    std::atomic<bool> m_bInvalidate{false};
    std::atomic<bool> m_bEnding{false};  // set under the queue lock when it decides to end
    friend class CSSLCertThread;
};

class CSSLCertThread : public QvaCore::CRunnable {
public:
    struct SLimits {
        int workers;
        size_t queue;
    };
    // Worker maximum and queue limit from the processor count and the two settings (absent: < 0),
    // bounded to at least 1 worker (at most 64) and a queue of at least 1.
    static SLimits ComputeLimits(int processors, long long threadsPerCpu, long long queueSizeMax);

    // Reads "SSL/ThreadsPerCpu" and "SSL/QueueSizeMax" from the agent's settings.
    explicit CSSLCertThread(std::shared_ptr<CSSLKeyDevice> device = nullptr);
    // Explicit limits and processor count (tests and benchmarks).
    CSSLCertThread(std::shared_ptr<CSSLKeyDevice> device, SLimits limits, int processors);
    ~CSSLCertThread() override;
    std::string GetThreadName() const override { return "CSSLCertThread"; }
    void interrupt() override;

    bool CacheMaintenance() { return true; }
    bool PerformCacheMaintenance() { return CacheMaintenance(); }
    // One request as read from the device: queued for a worker, or answered empty at once when it
    // is malformed or the queue is full. False when the agent is ending.
    bool ProcessDriverData(const uint8_t* header, const uint8_t* data, unsigned int dataLen);
    void OnSecurityConfigurationChanged();
    // Builds and sends one answer carrying the request's identity words; `secret` null: empty.
    bool SendSSLCertResponse(const uint8_t* request, const uint8_t* secret, unsigned long length);
    void ManageWorkerThreads(size_t queued);
    void ShutdownWorkerThreads();

    const SLimits& Limits() const { return m_Limits; }
    int Processors() const { return m_Processors; }
    size_t QueueLength();
    // Workers counted as serving (tests).
    int ServingWorkers() const;
    CSSLKeyDevice& Device() { return *m_pDevice; }

    static constexpr const char* s_Trace = "Cert";
    // Idle time after which a worker ends, the key-cache cull period and the disuse that drops a key
    // (milliseconds); tests shorten them.
    std::atomic<uint32_t> m_IdleMs{300000};
    std::atomic<uint32_t> m_CullMs{10000};
    std::atomic<uint32_t> m_KeyDisuseMs{60000};
    std::atomic<uint32_t> m_WaitMs{10000};

protected:
    void OnRun() override;
    void OnExit() override;

private:
    friend class CSSLCertThreadWorker;
    // Takes the next entry for a worker, waiting up to m_WaitMs; false with nothing to do. An ending
    // worker is marked under the queue lock, so a request queued at that moment sees it gone.
    enum class ETake { Entry, Shutdown, Nothing, Idle };
    ETake TakeEntry(CSSLCertThreadWorker& worker, std::string& entry, uint32_t lastWork);

    std::shared_ptr<CSSLKeyDevice> m_pDevice;
    SLimits m_Limits;
    int m_Processors;
    bool m_bTrace;
    std::mutex m_QueueLock;
    std::condition_variable m_QueueSignal;  // with m_QueueLock: an entry or the shutdown marker came
    std::deque<std::string> m_Queue;        // an empty entry is the shutdown marker
    // Worker slots, created on first use; touched by the service thread, read under m_SlotsLock by the
    // configuration-change caller.
    mutable std::mutex m_SlotsLock;
    std::vector<std::unique_ptr<CSSLCertThreadWorker>> m_Slots;
};

}  // namespace GFAgent

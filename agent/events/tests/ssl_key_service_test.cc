// The SSL key service against a double of the module's device calls, with keys and ciphertexts made
// by the openssl command line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "agent/core/tests/TestSupport.h"
#include "agent/config/RSAKey.h"
#include "agent/events/SSLCertThread.h"
#include "common/byteorder.h"
#include "gfrpc/secconfig.h"

#ifndef QV_EVENTS_FIXTURES
#define QV_EVENTS_FIXTURES "agent/events/tests/fixtures"
#endif

using namespace GFAgent;
using agenttest::Shell;

namespace {

// Requests come from a list; answers, credential look-ups and the reader's interrupts are recorded.
// A closed gate holds every credential look-up, so tests can keep workers busy.
class CFakeKeyDevice : public CSSLKeyDevice {
public:
    bool Available() override { return true; }
    bool ReadRequest(uint8_t (&header)[QVA_SSL_REQUEST_HEADER], const uint8_t*& data, uint32_t& length) override
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Signal.wait(g, [&] { return !m_Requests.empty() || m_bInterrupted; });
        if (m_Requests.empty()) {
            m_bInterrupted = false;
            return false;
        }
        m_Current = std::move(m_Requests.front());
        m_Requests.pop_front();
        memcpy(header, m_Current.data(), QVA_SSL_REQUEST_HEADER);
        data = reinterpret_cast<const uint8_t*>(m_Current.data()) + QVA_SSL_REQUEST_HEADER;
        length = uint32_t(m_Current.size() - QVA_SSL_REQUEST_HEADER);
        return true;
    }
    bool SendResponse(const void* response, uint32_t length) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answers.emplace_back(static_cast<const char*>(response), length);
        m_Signal.notify_all();
        return !m_bRefuseSecrets || length == QVA_SSL_RESPONSE_MIN;
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Waiting++;
        m_Signal.notify_all();
        m_Signal.wait(g, [&] { return m_bGateOpen; });
        m_Waiting--;
        m_Lookups++;
        auto it = m_Credentials.find(id);
        if (it == m_Credentials.end())
            return false;
        host->id = id;
        host->name = "server " + std::to_string(id);
        credential->CopyFrom(it->second);
        return true;
    }
    void InterruptReader() override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bInterrupted = true;
        m_Signal.notify_all();
    }

    void Push(std::string request)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Requests.push_back(std::move(request));
        m_Signal.notify_all();
    }
    void SetGate(bool open)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bGateOpen = open;
        m_Signal.notify_all();
    }
    void SetCredential(int id, const GFRpc::CSSLCredential& c)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Credentials[id].CopyFrom(c);
    }
    bool WaitAnswers(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Signal.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_Answers.size() >= n; });
    }
    bool WaitWaiting(int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Signal.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_Waiting >= n; });
    }
    std::vector<std::string> Answers()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Answers;
    }
    int Lookups()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lookups;
    }
    bool m_bRefuseSecrets = false;

private:
    std::mutex m_Lock;
    std::condition_variable m_Signal;
    std::deque<std::string> m_Requests;
    std::string m_Current;
    std::vector<std::string> m_Answers;
    std::map<int, GFRpc::CSSLCredential> m_Credentials;
    bool m_bInterrupted = false;
    bool m_bGateOpen = true;
    int m_Waiting = 0;
    int m_Lookups = 0;
};

// A request: header fields as given, the identity words a pattern of `tag`, then `data`.
std::string Request(int id, uint32_t kx, uint16_t version, uint32_t length, const std::string& data, uint8_t tag = 1)
{
    std::string r(QVA_SSL_REQUEST_HEADER, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    qv::store_be32(p, length);
    qv::store_be32(p + 4, uint32_t(id));
    for (int i = 8; i < 64; i++)
        p[i] = uint8_t(tag * 7 + i);
    qv::store_be32(p + 64, kx);
    qv::store_be16(p + 68, version);
    memset(p + 70, 0xEE, 10);  // not the service's
    return r + data;
}

// The TLS form of a ciphertext: its 2-byte length first.
std::string Tls(const std::string& cipher)
{
    std::string prefix(2, '\0');
    qv::store_be16(prefix.data(), uint16_t(cipher.size()));
    return prefix + cipher;
}

bool Feed(CSSLCertThread& service, const std::string& request)
{
    const auto* p = reinterpret_cast<const uint8_t*>(request.data());
    return service.ProcessDriverData(p, p + QVA_SSL_REQUEST_HEADER, unsigned(request.size() - QVA_SSL_REQUEST_HEADER));
}

// The secret an answer carries, after checking its frame against the request.
std::string Secret(const std::string& answer, const std::string& request)
{
    EXPECT_GE(answer.size(), QVA_SSL_RESPONSE_MIN);
    if (answer.size() < QVA_SSL_RESPONSE_MIN)
        return "<short>";
    uint32_t n = qv::load_be32(answer.data());
    EXPECT_EQ(answer.size(), QVA_SSL_RESPONSE_MIN + n);
    EXPECT_EQ(qv::load_be32(answer.data() + 4), 0u);
    EXPECT_EQ(answer.substr(8, 56), request.substr(8, 56)) << "identity words";
    EXPECT_EQ(answer.substr(64 + n), std::string(8, '\0'));
    return answer.substr(64, n);
}

class SSLKeyServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new agenttest::TempDir;
        auto r = Shell("set -e; cd " + s_Dir->Path() + R"(
openssl genrsa -out key.pem 2048 2>/dev/null
openssl genrsa -out other.pem 2048 2>/dev/null
head -c 48 /dev/urandom > secret48.bin
head -c 200 /dev/urandom > secret200.bin
openssl pkeyutl -encrypt -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in secret48.bin -out c48.bin
openssl pkeyutl -encrypt -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in secret200.bin -out c200.bin
openssl pkeyutl -encrypt -inkey )" + QV_EVENTS_FIXTURES "/rsa9216.pem" + R"( -pkeyopt rsa_padding_mode:pkcs1 \
  -in secret48.bin -out c9216.bin
)");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::string File(const std::string& name) { return agenttest::ReadText(*s_Dir / name); }
    static std::unique_ptr<GFRpc::CSSLCredential> Pem(const std::string& path)
    {
        auto c = std::make_unique<GFRpc::CSSLCredential>();
        c->type = "PEM";
        c->fileName = path;
        return c;
    }
    void SetUp() override
    {
        m_Device = std::make_shared<CFakeKeyDevice>();
        m_Device->SetCredential(1, *Pem(*s_Dir / "key.pem"));
        m_Device->SetCredential(2, *Pem(*s_Dir / "other.pem"));
        m_Device->SetCredential(3, *Pem(QV_EVENTS_FIXTURES "/rsa9216.pem"));
    }
    std::unique_ptr<CSSLCertThread> Service(int workers = 2, size_t queue = 64)
    {
        return std::make_unique<CSSLCertThread>(m_Device, CSSLCertThread::SLimits{workers, queue}, 2);
    }

    static agenttest::TempDir* s_Dir;
    std::shared_ptr<CFakeKeyDevice> m_Device;
};
agenttest::TempDir* SSLKeyServiceTest::s_Dir = nullptr;

}  // namespace

TEST(SSLKeyServiceLimits, SettingsAreBounded)
{
    struct Case {
        int cpus;
        long long perCpu, queue;
        int workers;
        size_t queueLimit;
    } cases[] = {
        {4, -1, -1, 8, 1024},  // defaults: 2 per processor, 128 per worker
        {0, -1, -1, 2, 256},   // no processor count counts as 1
        {4, 0, -1, 1, 128},    // a product of 0 gives 1 worker
        {4, -3, 5, 8, 5},      // a negative setting reads as absent
        {8, 1000, -1, 64, 64 * 128},
        {2, 3, 0, 6, 1},       // at least one queue entry
        {2, 1LL << 40, -7, 64, 64 * 128},
    };
    for (const Case& c : cases) {
        auto limits = CSSLCertThread::ComputeLimits(c.cpus, c.perCpu, c.queue);
        EXPECT_EQ(limits.workers, c.workers) << c.cpus << " " << c.perCpu << " " << c.queue;
        EXPECT_EQ(limits.queue, c.queueLimit) << c.cpus << " " << c.perCpu << " " << c.queue;
    }
}

TEST_F(SSLKeyServiceTest, RequestsAndTheirAnswers)
{
    const std::string c48 = File("c48.bin"), c200 = File("c200.bin"), c9216 = File("c9216.bin");
    const std::string s48 = File("secret48.bin"), s200 = File("secret200.bin");
    ASSERT_EQ(c48.size(), 256u);
    ASSERT_EQ(c9216.size(), 1152u);
    struct Case {
        const char* name;
        std::string request;
        std::string secret;    // empty: an empty answer
        const char* logged;
    } cases[] = {
        {"TLS 1.0, length 258", Request(1, 1, 0x0301, 258, Tls(c48)), s48, nullptr},
        {"TLS 1.2, 200-byte secret", Request(1, 1, 0x0303, 258, Tls(c200)), s200, nullptr},
        {"SSL 3.0, length 256, no prefix", Request(1, 1, 0x0300, 256, c48), s48, nullptr},
        {"SSL 3.0 with a TLS prefix", Request(1, 1, 0x0300, 258, Tls(c48)), "", "RSA_private_decrypt"},
        {"TLS without its prefix", Request(1, 1, 0x0301, 256, c48), "", "does not match"},
        {"TLS length 0", Request(1, 1, 0x0301, 0, ""), "", "does not match"},
        {"TLS length 1", Request(1, 1, 0x0301, 1, "x"), "", "does not match"},
        {"prefix one short", Request(1, 1, 0x0301, 258, std::string("\x00\xff", 2) + c48), "", "does not match"},
        {"key exchange 2", Request(1, 2, 0x0301, 258, Tls(c48)), "", "Unsupported key exchange method = 2"},
        {"key exchange 2, SSL 3.0", Request(1, 2, 0x0300, 256, c48), "", "Unsupported key exchange method = 2"},
        {"SSL 2.0", Request(1, 1, 0x0200, 258, Tls(c48)), "", "Unsupported Protocol version"},
        {"length 1,027", Request(1, 1, 0x0301, 1027, Tls(std::string(1025, 'x'))), "", "premaster key too large"},
        {"length 1,026 is decrypted", Request(1, 1, 0x0301, 1026, Tls(std::string(1024, 'x'))), "",
         "RSA_private_decrypt"},
        {"another server's key", Request(2, 1, 0x0301, 258, Tls(c48)), "", "RSA_private_decrypt"},
        {"unknown configuration", Request(9, 1, 0x0301, 258, Tls(c48)), "",
         "GetKey() - unable to locate SSL credential for SSL host configuration '<Not Found>' with ID 9"},
        {"data beyond the length", Request(1, 1, 0x0301, 258, Tls(c48) + "trailing"), s48, nullptr},
    };
    for (const Case& c : cases) {
        auto service = Service();
        agenttest::LogCapture log;
        ASSERT_TRUE(Feed(*service, c.request)) << c.name;
        ASSERT_TRUE(m_Device->WaitAnswers(1)) << c.name;
        service->ShutdownWorkerThreads();
        auto answers = m_Device->Answers();
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(Secret(answers[0], c.request), c.secret) << c.name;
        if (c.logged)
            EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        else
            EXPECT_FALSE(log.Contains("ProcessSSLCertRequest")) << c.name;
        EXPECT_EQ(log.Contains("premaster key too large"), std::string(c.name) == "length 1,027") << c.name;
        SetUp();
    }
}

TEST_F(SSLKeyServiceTest, LargeKeyWritesOnlyIntoItsBuffer)
{
    // A 9,216-bit key: its modulus (1,152 bytes) is larger than the largest ciphertext taken, so a
    // ciphertext of its size is refused, and decryption never writes past a buffer of its own size.
    auto service = Service();
    std::string c = File("c9216.bin");
    agenttest::LogCapture log;
    std::string request = Request(3, 1, 0x0300, uint32_t(c.size()), c);
    Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(1));
    EXPECT_EQ(Secret(m_Device->Answers()[0], request), "");
    EXPECT_TRUE(log.Contains("premaster key too large"));

    std::unique_ptr<CRSAKey> key(CRSAKey::Create(*Pem(QV_EVENTS_FIXTURES "/rsa9216.pem")));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Size(), 1152u);
    std::vector<unsigned char> out(1024);
    unsigned long length = 0;
    ASSERT_TRUE(key->Decrypt(c.size(), reinterpret_cast<const unsigned char*>(c.data()), out.data(), out.size(), length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), File("secret48.bin"));
}

TEST_F(SSLKeyServiceTest, BadLengthIsAnsweredEmptyAtOnce)
{
    auto service = Service();
    agenttest::LogCapture log;
    std::string request = Request(1, 1, 0x0301, 48, std::string(40, 'x'));
    EXPECT_TRUE(Feed(*service, request));
    auto answers = m_Device->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Secret(answers[0], request), "");
    EXPECT_TRUE(log.Contains("SSL decryption request contained bad data: preMasterLen=48, dataLen=40"));
    EXPECT_EQ(service->QueueLength(), 0u);
    EXPECT_EQ(service->ServingWorkers(), 0);
}

TEST_F(SSLKeyServiceTest, FullQueueIsAnsweredEmptyAtOnce)
{
    auto service = Service(4, 3);
    m_Device->SetGate(false);
    std::string c48 = File("c48.bin");
    std::vector<std::string> requests;
    for (int i = 0; i < 5; i++)
        requests.push_back(Request(1, 1, 0x0301, 258, Tls(c48), uint8_t(i + 1)));
    // The first request holds its worker at the key look-up; one worker serves up to 8 queued, so
    // the next three wait in the queue, which is then at its limit.
    Feed(*service, requests[0]);
    ASSERT_TRUE(m_Device->WaitWaiting(1));
    for (int i = 1; i < 4; i++)
        Feed(*service, requests[size_t(i)]);
    EXPECT_EQ(service->QueueLength(), 3u);
    agenttest::LogCapture log;
    ASSERT_TRUE(Feed(*service, requests[4]));
    auto answers = m_Device->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Secret(answers[0], requests[4]), "");
    EXPECT_TRUE(log.Contains("CSSLCertThread::ProcessDriverData() - SSL decryption queue size exceeded."));
    EXPECT_EQ(service->QueueLength(), 3u);
    // Every other request is answered once, with its secret.
    m_Device->SetGate(true);
    ASSERT_TRUE(m_Device->WaitAnswers(5));
    service->ShutdownWorkerThreads();
    answers = m_Device->Answers();
    ASSERT_EQ(answers.size(), 5u);
    std::set<std::string> identities;
    for (size_t i = 1; i < answers.size(); i++) {
        EXPECT_EQ(answers[i].substr(64, 48), File("secret48.bin"));
        identities.insert(answers[i].substr(8, 56));
    }
    EXPECT_EQ(identities.size(), 4u);
}

TEST_F(SSLKeyServiceTest, WorkersFollowTheQueue)
{
    auto service = Service(4, 64);
    service->ManageWorkerThreads(17);
    EXPECT_EQ(service->ServingWorkers(), 3);  // ceil(17 / 8)
    service->ManageWorkerThreads(8);
    EXPECT_EQ(service->ServingWorkers(), 3);  // the pool shrinks only by idleness
    service->ManageWorkerThreads(100);
    EXPECT_EQ(service->ServingWorkers(), 4);
    service->ShutdownWorkerThreads();
    EXPECT_EQ(service->ServingWorkers(), 0);
    // The shutdown marker stays for any worker still to come.
    EXPECT_EQ(service->QueueLength(), 1u);

    auto two = Service(2, 64);
    two->ManageWorkerThreads(17);
    EXPECT_EQ(two->ServingWorkers(), 2);
}

TEST_F(SSLKeyServiceTest, KeysAreCachedUntilTheConfigurationChanges)
{
    auto service = Service(1, 64);
    std::string c48 = File("c48.bin");
    std::string request = Request(1, 1, 0x0301, 258, Tls(c48));
    for (int i = 0; i < 3; i++)
        Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(3));
    EXPECT_EQ(m_Device->Lookups(), 1);
    // The configuration now names the other key for id 1: the worker reloads at its next request.
    m_Device->SetCredential(1, *Pem(*s_Dir / "other.pem"));
    service->OnSecurityConfigurationChanged();
    Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(4));
    EXPECT_EQ(m_Device->Lookups(), 2);
    EXPECT_EQ(Secret(m_Device->Answers()[3], request), "");
    service->ShutdownWorkerThreads();
}

TEST_F(SSLKeyServiceTest, IdleWorkersEndAndComeBack)
{
    auto service = Service(1, 64);
    service->m_IdleMs = 200;
    service->m_WaitMs = 50;
    std::string request = Request(1, 1, 0x0301, 258, Tls(File("c48.bin")));
    Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(1));
    EXPECT_EQ(service->ServingWorkers(), 1);
    ASSERT_TRUE(agenttest::WaitFor([&] { return service->ServingWorkers() == 0; }, 5000));
    // The ended worker's slot takes the next one.
    Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(2));
    EXPECT_EQ(Secret(m_Device->Answers()[1], request), File("secret48.bin"));
    // Requests that arrive while the worker decides to end are never left waiting: a short idle
    // time with requests at that very moment, each answered.
    service->m_IdleMs = 1;
    for (int i = 0; i < 200; i++) {
        Feed(*service, request);
        if (i % 16 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(m_Device->WaitAnswers(202, 5000)) << m_Device->Answers().size();
    service->ShutdownWorkerThreads();
}

TEST_F(SSLKeyServiceTest, FailedSecretAnswerIsFollowedByAnEmptyOne)
{
    auto service = Service();
    m_Device->m_bRefuseSecrets = true;
    std::string request = Request(1, 1, 0x0301, 258, Tls(File("c48.bin")));
    Feed(*service, request);
    ASSERT_TRUE(m_Device->WaitAnswers(2));
    auto answers = m_Device->Answers();
    EXPECT_EQ(Secret(answers[0], request), File("secret48.bin"));
    EXPECT_EQ(Secret(answers[1], request), "");
    service->ShutdownWorkerThreads();
}

TEST_F(SSLKeyServiceTest, ServiceThreadReadsUntilInterrupted)
{
    auto service = Service();
    std::string c48 = File("c48.bin");
    ASSERT_TRUE(service->start(80, true));
    for (int i = 0; i < 20; i++)
        m_Device->Push(Request(1, 1, 0x0301, 258, Tls(c48), uint8_t(i)));
    ASSERT_TRUE(m_Device->WaitAnswers(20));
    // Its read blocks; the stop ends it, and with it every worker.
    service->requestExit();
    service->interrupt();
    ASSERT_TRUE(service->join());
    EXPECT_EQ(service->ServingWorkers(), 0);
    for (const auto& a : m_Device->Answers())
        EXPECT_EQ(a.substr(64, 48), File("secret48.bin"));
}

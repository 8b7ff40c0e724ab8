// Drives the agent's SSL key service for the end-to-end tests.
//
//   sslkey_probe answer VERSION HEX CREDENTIAL
//       one request (version 0x0300: HEX is the whole encrypted secret; later versions get their
//       2-byte length prefix) through the service; prints the answer's secret in hex (an empty line
//       for an empty answer).
//   sslkey_probe serve DEVICE ID=CREDENTIAL...
//       the service on the module's devices (DEVICE and DEVICE_ssl) until SIGTERM or SIGINT; prints
//       "request id=.. len=.." and "answer len=.. rc=.." for every request and answer.
//
// A CREDENTIAL is TYPE:file:PATH[:PASS] or TYPE:data:PATH[:PASS] (PATH holds the Base64 text).
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/config/qvi.h"
#include "agent/events/SSLCertThread.h"
#include "common/byteorder.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Runnable.h"

using namespace GFAgent;

namespace {

bool ParseCredential(const std::string& text, GFRpc::CSSLCredential& c)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 3)
        return false;
    c.type = parts[0];
    if (parts[1] == "file") {
        c.fileName = parts[2];
    } else {
        std::ifstream f(parts[2]);
        std::stringstream s;
        s << f.rdbuf();
        c.data = s.str();
        while (!c.data.empty() && (c.data.back() == '\n' || c.data.back() == '\r'))
            c.data.pop_back();
    }
    if (parts.size() > 3)
        c.passPhrase = parts[3];
    return true;
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

class CCredentials {
public:
    std::map<int, GFRpc::CSSLCredential> m_Map;
    bool Get(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) const
    {
        auto it = m_Map.find(id);
        if (it == m_Map.end())
            return false;
        host->id = id;
        host->name = "probe";
        credential->CopyFrom(it->second);
        return true;
    }
};

// One request, then the answer is waited for.
class COneShotDevice : public CSSLKeyDevice {
public:
    COneShotDevice(std::string request, CCredentials credentials)
        : m_Request(std::move(request)), m_Credentials(std::move(credentials))
    {
    }
    bool Available() override { return true; }
    bool ReadRequest(uint8_t (&)[QVA_SSL_REQUEST_HEADER], const uint8_t*&, uint32_t&) override { return false; }
    bool SendResponse(const void* response, uint32_t length) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answer.assign(static_cast<const char*>(response), length);
        m_bDone = true;
        m_Signal.notify_all();
        return true;
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        return m_Credentials.Get(id, host, credential);
    }
    std::string Wait()
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Signal.wait_for(g, std::chrono::seconds(30), [&] { return m_bDone; });
        return m_Answer;
    }
    std::string m_Request;

private:
    CCredentials m_Credentials;
    std::mutex m_Lock;
    std::condition_variable m_Signal;
    std::string m_Answer;
    bool m_bDone = false;
};

// The module's devices through the device library, as the configuration thread reaches them.
class CModuleDevice : public CSSLKeyDevice {
public:
    CModuleDevice(qvi_handle_s* handle, CCredentials credentials) : m_Handle(handle), m_Credentials(std::move(credentials))
    {
    }
    bool Available() override { return true; }
    bool ReadRequest(uint8_t (&header)[QVA_SSL_REQUEST_HEADER], const uint8_t*& data, uint32_t& length) override
    {
        int rc = qvi_get_ssl_request(m_Handle, header, &data, &length);
        if (rc != 0)
            return false;
        printf("request id=%d len=%u dataLen=%u\n", int(qv::load_be32(header + 4)), qv::load_be32(header), length);
        return true;
    }
    bool SendResponse(const void* response, uint32_t length) override
    {
        int rc = qvi_ssl_response(m_Handle, response, length);
        printf("answer len=%u rc=%d secret=%s\n", length - QVA_SSL_RESPONSE_MIN, rc,
               Hex(static_cast<const uint8_t*>(response) + QVA_SSL_RESPONSE_HEADER, length - QVA_SSL_RESPONSE_MIN)
                   .c_str());
        return rc == 0;
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        return m_Credentials.Get(id, host, credential);
    }

private:
    qvi_handle_s* m_Handle;
    CCredentials m_Credentials;
};

int Answer(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    uint16_t version = uint16_t(strtoul(argv[2], nullptr, 0));
    std::string hex = argv[3];
    std::string cipher;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        cipher += char(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    CCredentials credentials;
    if (!ParseCredential(argv[4], credentials.m_Map[1]))
        return 2;
    std::string data = cipher;
    if (version != 0x0300) {
        std::string prefix(2, '\0');
        qv::store_be16(prefix.data(), uint16_t(cipher.size()));
        data = prefix + cipher;
    }
    std::string request(QVA_SSL_REQUEST_HEADER, '\0');
    auto* h = reinterpret_cast<uint8_t*>(request.data());
    qv::store_be32(h, uint32_t(data.size()));
    qv::store_be32(h + 4, 1);
    qv::store_be32(h + 8, QVA_SSL_DOMAIN);
    qv::store_be32(h + 64, QVA_SSL_KX_RSA);
    qv::store_be16(h + 68, version);
    auto device = std::make_shared<COneShotDevice>(request + data, std::move(credentials));
    CSSLCertThread service(device, CSSLCertThread::SLimits{1, 8}, 1);
    service.ProcessDriverData(h, reinterpret_cast<const uint8_t*>(data.data()), unsigned(data.size()));
    std::string answer = device->Wait();
    service.ShutdownWorkerThreads();
    if (answer.size() < QVA_SSL_RESPONSE_MIN)
        return 1;
    uint32_t n = qv::load_be32(answer.data());
    printf("%s\n", Hex(reinterpret_cast<const uint8_t*>(answer.data()) + QVA_SSL_RESPONSE_HEADER, n).c_str());
    return 0;
}

int Serve(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    CCredentials credentials;
    for (int i = 3; i < argc; i++) {
        const char* eq = strchr(argv[i], '=');
        if (!eq || !ParseCredential(eq + 1, credentials.m_Map[atoi(argv[i])]))
            return 2;
    }
    qvi_handle_s* handle = nullptr;
    if (qvi_open(argv[2], &handle) != 0) {
        fprintf(stderr, "sslkey_probe: cannot open %s\n", argv[2]);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The stop signals are taken by this thread alone, through sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
        auto device = std::make_shared<CModuleDevice>(handle, std::move(credentials));
        CSSLCertThread service(device);
        service.start(80, true);
        printf("ready workers=%d queue=%zu\n", service.Limits().workers, service.Limits().queue);
        int sig = 0;
        sigwait(&stop, &sig);
        service.requestExit();
        service.interrupt();
        service.join();
    }
    qvi_close(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QvaCore::CRunnable::InstallInterruptHandler();
    if (argc >= 2 && strcmp(argv[1], "answer") == 0)
        return Answer(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "serve") == 0)
        return Serve(argc, argv);
    fprintf(stderr, "usage: sslkey_probe answer VERSION HEX CREDENTIAL | serve DEVICE ID=CREDENTIAL...\n");
    return 2;
}

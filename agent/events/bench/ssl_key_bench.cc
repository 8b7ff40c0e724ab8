// make bench: key requests answered per second by the SSL key service (cached 2048-bit key, one
// worker per processor) against `openssl speed -multi <processors> rsa2048` private-key operations of
// the same run (goal: a ratio of at least 0.8); and the median time from a request's read to its
// answer on an idle service (goal: under 1 ms).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/events/SSLCertThread.h"
#include "common/byteorder.h"
#include "gfrpc/secconfig.h"
#include "common/bench_goal.h"

using namespace GFAgent;
using Clock = std::chrono::steady_clock;

namespace {

const char* kKey = QV_EVENTS_FIXTURES "/rsa2048.pem";

class CBenchDevice : public CSSLKeyDevice {
public:
    explicit CBenchDevice(std::string request) : m_Request(std::move(request)) {}
    bool Available() override { return true; }
    // Latency mode: the next request only once the previous one is answered.
    bool ReadRequest(uint8_t (&header)[QVA_SSL_REQUEST_HEADER], const uint8_t*& data, uint32_t& length) override
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Signal.wait(g, [&] { return m_bStop || (m_Served == m_Answers && m_Served < m_Wanted); });
        if (m_bStop || m_Served >= m_Wanted)
            return false;
        memcpy(header, m_Request.data(), QVA_SSL_REQUEST_HEADER);
        data = reinterpret_cast<const uint8_t*>(m_Request.data()) + QVA_SSL_REQUEST_HEADER;
        length = uint32_t(m_Request.size() - QVA_SSL_REQUEST_HEADER);
        m_Served++;
        m_Read = Clock::now();
        return true;
    }
    bool SendResponse(const void* response, uint32_t length) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (length != QVA_SSL_RESPONSE_MIN + 48 || qv::load_be32(response) != 48)
            m_Bad++;
        if (m_Served)
            m_Latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - m_Read).count());
        m_Answers++;
        m_Signal.notify_all();
        return true;
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        host->id = id;
        credential->type = "PEM";
        credential->fileName = kKey;
        return true;
    }
    void InterruptReader() override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bStop = true;
        m_Signal.notify_all();
    }
    bool WaitAnswers(long n)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Signal.wait_for(g, std::chrono::seconds(120), [&] { return m_Answers >= n; });
    }

    std::string m_Request;
    std::mutex m_Lock;
    std::condition_variable m_Signal;
    long m_Answers = 0, m_Served = 0, m_Wanted = 0, m_Bad = 0;
    bool m_bStop = false;
    Clock::time_point m_Read;
    std::vector<double> m_Latency;
};

std::string MakeRequest()
{
    FILE* f = fopen(kKey, "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    if (!key)
        return "";
    unsigned char secret[48];
    for (int i = 0; i < 48; i++)
        secret[i] = uint8_t(i * 13 + 3);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char cipher[512];
    size_t n = sizeof cipher;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, cipher, &n, secret, sizeof secret) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok)
        return "";
    std::string r(QVA_SSL_REQUEST_HEADER + 2 + n, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    qv::store_be32(p, uint32_t(n + 2));
    qv::store_be32(p + 4, 1);
    qv::store_be32(p + 64, QVA_SSL_KX_RSA);
    qv::store_be16(p + 68, 0x0301);
    qv::store_be16(p + QVA_SSL_REQUEST_HEADER, uint16_t(n));
    memcpy(p + QVA_SSL_REQUEST_HEADER + 2, cipher, n);
    return r;
}

// Private-key operations per second of `openssl speed -multi N rsa2048` (its sign/s column).
double OpensslRate(int processors)
{
    std::string cmd = "openssl speed -seconds 3 -multi " + std::to_string(processors) + " rsa2048 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    // "rsa 2048 bits 0.000543s 0.000016s   1841.6  62166.0": sign/s is the third figure.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("rsa 2048 bits");
        double sign = 0, verify = 0, rate = 0;
        if (at != std::string::npos &&
            sscanf(line.c_str() + at, "rsa 2048 bits %lfs %lfs %lf", &sign, &verify, &rate) == 3)
            return rate;
    }
    return 0;
}

}  // namespace

int main()
{
    std::string request = MakeRequest();
    if (request.empty()) {
        fprintf(stderr, "ssl_key_bench: no key at %s\n", kKey);
        return 1;
    }
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1)
        processors = 1;
    const auto* header = reinterpret_cast<const uint8_t*>(request.data());
    const unsigned dataLen = unsigned(request.size() - QVA_SSL_REQUEST_HEADER);

    // Throughput: requests queued as fast as the reader could, one worker per processor.
    const long count = 1500 * processors;
    auto device = std::make_shared<CBenchDevice>(request);
    double rate = 0;
    {
        CSSLCertThread service(device, CSSLCertThread::SLimits{int(processors), size_t(count)}, int(processors));
        // Each worker loads its key once, before the clock starts.
        for (long i = 0; i < 8 * processors; i++)
            service.ProcessDriverData(header, header + QVA_SSL_REQUEST_HEADER, dataLen);
        device->WaitAnswers(8 * processors);
        long base = device->m_Answers;
        auto start = Clock::now();
        for (long i = 0; i < count; i++)
            service.ProcessDriverData(header, header + QVA_SSL_REQUEST_HEADER, dataLen);
        if (!device->WaitAnswers(base + count)) {
            fprintf(stderr, "ssl_key_bench: requests left unanswered\n");
            return 1;
        }
        rate = double(count) / std::chrono::duration<double>(Clock::now() - start).count();
        service.ShutdownWorkerThreads();
    }
    double baseline = OpensslRate(int(processors));

    // Latency: the service thread reads one request at a time from the device.
    auto single = std::make_shared<CBenchDevice>(request);
    single->m_Wanted = 301;
    {
        CSSLCertThread service(single, CSSLCertThread::SLimits{int(processors), 64}, int(processors));
        service.start(80, true);
        single->WaitAnswers(single->m_Wanted);
        service.requestExit();
        service.interrupt();
        service.join();
    }
    std::vector<double> latency(single->m_Latency.begin() + 1, single->m_Latency.end());  // the first loads the key
    std::sort(latency.begin(), latency.end());
    double median = latency.empty() ? 0 : latency[latency.size() / 2];

    printf("ssl_key_bench: %ld processors; service %.0f answers/s; openssl speed rsa2048 %.0f private ops/s\n",
           processors, rate, baseline);
    printf("ssl_key_bench: median read-to-answer %.0f us over %zu requests\n", median, latency.size());
    qv::BenchGoals goals;
    if (baseline > 0)
        goals.Check("key service vs openssl speed rsa2048 (private ops per second)", rate / baseline, ">=", 0.8);
    else
        goals.Require("key service vs openssl speed rsa2048 (private ops per second)", false,
                      "openssl speed gave no figure", ">= 0.80");
    goals.Check("median read-to-answer on an idle service in microseconds", latency.empty() ? -1 : median, "<", 1000,
                0);
    if (device->m_Bad || single->m_Bad) {
        fprintf(stderr, "ssl_key_bench: wrong answers\n");
        return 1;
    }
    return goals.ExitCode();
}

// Key requests into the SSL key service's worker, with a fixed 2048-bit key for configuration 1.
// The input is the 80-byte request header followed by its data; every request must be answered
// exactly once (twice only after a refused secret) and no answer may leave the record's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/events/SSLCertThread.h"
#include "common/byteorder.h"
#include "gfrpc/secconfig.h"

using namespace GFAgent;

namespace {

class CFixedKeyDevice : public CSSLKeyDevice {
public:
    bool Available() override { return true; }
    bool ReadRequest(uint8_t (&)[QVA_SSL_REQUEST_HEADER], const uint8_t*&, uint32_t&) override { return false; }
    bool SendResponse(const void* response, uint32_t length) override
    {
        if (length < QVA_SSL_RESPONSE_MIN || qv::load_be32(response) != length - QVA_SSL_RESPONSE_MIN)
            abort();
        m_Answers++;
        return true;
    }
    bool GetCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) override
    {
        if (id != 1)
            return false;
        host->id = 1;
        credential->type = "PEM";
        credential->fileName = QV_EVENTS_FIXTURES "/rsa2048.pem";
        return true;
    }
    int m_Answers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto device = std::make_shared<CFixedKeyDevice>();
    static CSSLCertThread service(device, CSSLCertThread::SLimits{1, 1}, 1);
    static CSSLCertThreadWorker worker(service, 0, 0);  // never started: requests run on this thread
    if (size < QVA_SSL_REQUEST_HEADER)
        return 0;
    const uint32_t length = qv::load_be32(data);
    const size_t dataLen = size - QVA_SSL_REQUEST_HEADER;
    device->m_Answers = 0;
    if (length > dataLen) {
        // What the service answers at once, without queueing.
        service.ProcessDriverData(data, data + QVA_SSL_REQUEST_HEADER, unsigned(dataLen));
    } else {
        worker.ProcessSSLCertRequest(std::string(reinterpret_cast<const char*>(data), size));
    }
    if (device->m_Answers != 1)
        abort();
    return 0;
}

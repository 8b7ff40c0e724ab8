// The manager URL list as a heartbeat splits, shuffles and parses it. Kept apart from the sessions so
// that the URL fuzz target builds from this file and the core library alone.
#include <openssl/rand.h>
#include <strings.h>

#include "agent/comm/HeartbeatThread.h"
#include "qvacore/http.h"

namespace GFAgent {

namespace {
// The port a URL without one means.
uint16_t DefaultPort(const std::string& scheme)
{
    if (strcasecmp(scheme.c_str(), "http") == 0)
        return 80;
    if (strcasecmp(scheme.c_str(), "https") == 0)
        return 443;
    return 4119;
}
}  // namespace

uint64_t CHeartbeatThread::Rng(uint64_t n)
{
    if (n == 0)
        return 0;
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        RAND_priv_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return r % n;
}

void CHeartbeatThread::Tokenize(std::vector<std::string>& array, const std::string& text, const char* delimiters)
{
    size_t at = text.find_first_not_of(delimiters);
    while (at != std::string::npos) {
        size_t end = text.find_first_of(delimiters, at);
        array.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

bool CHeartbeatThread::SplitManagerUrl(const std::string& url, std::string& host, uint16_t& port)
{
    std::string scheme, path;
    if (!QvaCore::CHTTP::SplitURL(url, scheme, host, port, path) || host.empty())
        return false;
    if (port == 0)
        port = DefaultPort(scheme);
    return true;
}

}  // namespace GFAgent

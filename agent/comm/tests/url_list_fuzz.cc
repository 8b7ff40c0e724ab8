// Fuzz target: a manager URL list as a heartbeat splits and parses it. Each item that parses must
// come back the same when written as an activation writes its URL (host in brackets when it holds a
// colon, then the port).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/comm/HeartbeatThread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> urls;
    GFAgent::CHeartbeatThread::Tokenize(urls, text, ",");
    for (size_t i = 1; i < urls.size(); ++i)
        std::swap(urls[i], urls[GFAgent::CHeartbeatThread::Rng(i + 1)]);
    for (const std::string& url : urls) {
        if (url.empty() || url.find(',') != std::string::npos)
            std::abort();
        std::string host;
        uint16_t port = 0;
        if (!GFAgent::CHeartbeatThread::SplitManagerUrl(url, host, port))
            continue;
        if (host.empty() || (port == 0 && url.find(":0") == std::string::npos))
            std::abort();
        if (host.find_first_of("/@[]?#") != std::string::npos)
            continue;
        std::string again = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(port) + "/";
        std::string host2;
        uint16_t port2 = 0;
        if (!GFAgent::CHeartbeatThread::SplitManagerUrl(again, host2, port2) || host2 != host || port2 != port)
            std::abort();
    }
    return 0;
}

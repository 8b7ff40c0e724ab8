// The addresses of the agent's own links, which its defences never turn against: a source address
// costs an attacker nothing to forge on a probe that needs no answer.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "agent/app/AgentApp.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/HeartbeatThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/update/UpdateThread.h"
#include "common/icfrelay.h"

using namespace GFAgent;

namespace {

constexpr auto kResolveAgain = std::chrono::minutes(1);

std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text > 0 && *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// The host of a URL, or the text itself when it is no URL (a bare host name or address).
std::string HostOf(const std::string& text)
{
    std::string host;
    uint16_t port = 0;
    if (text.find("://") != std::string::npos && CHeartbeatThread::SplitManagerUrl(text, host, port))
        return host;
    return text;
}

// Every host the agent's links name, each once.
std::set<std::string> LinkHosts(CAgentApp& app, const std::shared_ptr<CConfigUpdateThread>& config)
{
    std::set<std::string> hosts;
    auto add = [&](const std::string& text) {
        std::string host = HostOf(text);
        if (!host.empty())
            hosts.insert(host);
    };
    add(CHeartbeatThread::ManagerProxy());
    if (!config)
        return hosts;
    std::vector<std::string> urls;
    CHeartbeatThread::Tokenize(urls, config->getAgentConfigurationQvmUrl(), ",");
    for (const std::string& url : urls)
        add(url);
    for (const char* component : {static_cast<const char*>(nullptr), "pnp", "loginspection", "integrity", "norvessa"}) {
        bool enabled = false;
        std::string host;
        int port = 0, facility = 0, format = 0;
        app.GetSyslogConfiguration(component, enabled, host, port, facility, format);
        if (enabled)
            add(host);
    }
    ICFRELAY_Source* sources = nullptr;
    ICFRELAY_Proxy* proxies = nullptr;
    uint64_t* priorities = nullptr;
    uint64_t count = 0, proxyCount = 0;
    if (config->getAgentConfigurationCurrentFeedSources(&sources, &priorities, &count, &proxies, &proxyCount)) {
        for (uint64_t i = 0; i < count; ++i) {
            add(Narrow(sources[i].address));
            if (sources[i].proxy)
                add(Narrow(sources[i].proxy->host));
        }
        for (uint64_t i = 0; i < proxyCount; ++i)
            add(Narrow(proxies[i].host));
        FreeFeedSources(sources, count, proxies, proxyCount);
        std::free(priorities);
    }
    return hosts;
}

}  // namespace

bool CAgentApp::IsAgentLinkAddress(const std::string& address)
{
    auto config = GetConfigUpdateThread();
    std::string managerUrls = config ? config->getAgentConfigurationQvmUrl() : std::string();
    if (CConnectionThread::IsManagerAddress(address, managerUrls))
        return true;
    std::string peer = CConnectionThread::NormalAddress(address);
    std::set<std::string> hosts = LinkHosts(*this, config);
    std::string sources;
    for (const std::string& host : hosts)
        sources += host + ",";
    std::lock_guard<std::mutex> lock(m_LinkLock);
    auto now = std::chrono::steady_clock::now();
    if (sources != m_LinkSources || m_LinkResolved == std::chrono::steady_clock::time_point{} ||
        now - m_LinkResolved >= kResolveAgain) {
        // Names are resolved here, at most once a minute while they stay the same: a detection may
        // wait for the resolver then, never for each probe.
        std::set<std::string> resolved;
        for (const std::string& host : hosts) {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
                continue;
            for (addrinfo* a = list; a; a = a->ai_next) {
                char text[NI_MAXHOST] = {};
                if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                    resolved.insert(CConnectionThread::NormalAddress(text));
            }
            freeaddrinfo(list);
        }
        m_LinkAddresses = std::move(resolved);
        m_LinkSources = sources;
        m_LinkResolved = now;
    }
    return m_LinkAddresses.count(peer) != 0;
}

void CAgentApp::OnLinkDialled(const std::string& address)
{
    std::string peer = CConnectionThread::NormalAddress(address);
    if (peer.empty() || CConnectionThread::IsLoopbackAddress(peer))
        return;
    {
        // A resolution of a link's host like the ones above: kept until they are resolved again.
        std::lock_guard<std::mutex> lock(m_LinkLock);
        m_LinkAddresses.insert(peer);
    }
    if (auto config = GetConfigUpdateThread())
        config->BlacklistRemove(peer);
}

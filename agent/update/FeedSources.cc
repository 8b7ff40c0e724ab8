// The configuration's update sources as the update libraries take them.
#include <cstdlib>
#include <cwchar>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/update/UpdateThread.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {

wchar_t* WideDup(const std::string& text, bool& ok)
{
    const std::wstring w = icf::Widen(text);
    auto* p = static_cast<wchar_t*>(calloc(w.size() + 1, sizeof(wchar_t)));
    if (!p) {
        ok = false;
        return nullptr;
    }
    wmemcpy(p, w.c_str(), w.size());
    return p;
}

}  // namespace

bool CConfigUpdateThread::getAgentConfigurationCurrentFeedSources(ICFRELAY_Source** sources, uint64_t** priorities,
                                                                  uint64_t* count, ICFRELAY_Proxy** proxies,
                                                                  uint64_t* proxyCount) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->agentConfiguration)
        return false;
    const GFRpc::CAgentConfiguration& ac = *m_pSecurityConfiguration->agentConfiguration;
    const size_t n = ac.updateSources.size();
    const size_t np = ac.updateProxies.size();
    auto* src = static_cast<ICFRELAY_Source*>(calloc(n ? n : 1, sizeof(ICFRELAY_Source)));
    auto* pri = static_cast<uint64_t*>(calloc(n ? n : 1, sizeof(uint64_t)));
    auto* prx = static_cast<ICFRELAY_Proxy*>(calloc(np ? np : 1, sizeof(ICFRELAY_Proxy)));
    bool ok = src && pri && prx;
    for (size_t i = 0; ok && i < np; ++i) {
        const auto& p = *ac.updateProxies[i];
        prx[i].kind = 0;
        prx[i].host = WideDup(p.host, ok);
        prx[i].port = static_cast<uint16_t>(p.port);
        prx[i].user = WideDup(p.user, ok);
        prx[i].password = WideDup(p.password, ok);
    }
    for (size_t i = 0; ok && i < n; ++i) {
        const auto& s = *ac.updateSources[i];
        src[i].address = WideDup(s.url, ok);
        pri[i] = static_cast<uint64_t>(static_cast<int64_t>(s.priority));
        if (s.proxyId == 0)
            continue;
        for (size_t k = 0; k < np; ++k)
            if (ac.updateProxies[k]->id == s.proxyId && ac.updateProxies[k]->enabled)
                src[i].proxy = &prx[k];
        if (!src[i].proxy)
            QvaCore::LogTrace("Update", "Source %s: no enabled proxy %d", s.url.c_str(), s.proxyId);
    }
    if (!ok) {
        FreeFeedSources(src, n, prx, np);
        free(pri);
        return false;
    }
    *sources = src;
    *priorities = pri;
    *count = n;
    *proxies = prx;
    *proxyCount = np;
    return true;
}

}  // namespace GFAgent

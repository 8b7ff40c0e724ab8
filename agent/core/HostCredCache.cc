#include "agent/core/HostCredCache.h"

#include "qvacore/Time.h"

namespace GFAgent {

CHostCredCache::CHostCredCache(uint32_t lifetimeMs, size_t maxEntries, Resolver resolver)
    : m_LifetimeMs(lifetimeMs), m_MaxEntries(maxEntries), m_Resolver(std::move(resolver))
{
}

bool CHostCredCache::LookupId(const std::string& host, const std::string& key, std::string& out)
{
    std::lock_guard lock(m_Lock);
    if (!m_pMap)
        m_pMap = std::make_unique<std::map<std::string, SEntry>>();
    out.clear();
    uint32_t now = QvaCore::SystemTickCount();
    auto it = m_pMap->find(key);
    if (it != m_pMap->end()) {
        if (static_cast<uint32_t>(now - it->second.stored) <= m_LifetimeMs) {
            out = it->second.text;
            return !out.empty();
        }
        m_pMap->erase(it);
    }
    if (!m_Resolver || !m_Resolver(host, key, out))
        out.clear();
    (*m_pMap)[key] = SEntry{now, out};
    if (m_pMap->size() > m_MaxEntries)
        CullWithoutLock(now);
    return !out.empty();
}

void CHostCredCache::CullWithoutLock(uint32_t now)
{
    if (!m_pMap)
        return;
    for (;;) {
        bool removed = false;
        auto oldest = m_pMap->end();
        uint32_t oldestAge = 0;
        for (auto it = m_pMap->begin(); it != m_pMap->end();) {
            uint32_t age = now - it->second.stored;
            if (age > m_LifetimeMs) {
                it = m_pMap->erase(it);
                removed = true;
                continue;
            }
            if (oldest == m_pMap->end() || age > oldestAge) {
                oldest = it;
                oldestAge = age;
            }
            ++it;
        }
        if (m_pMap->size() > m_MaxEntries && oldest != m_pMap->end()) {
            m_pMap->erase(oldest);
            continue;
        }
        if (!removed)
            return;
    }
}

void CHostCredCache::Cull()
{
    std::lock_guard lock(m_Lock);
    CullWithoutLock(QvaCore::SystemTickCount());
}

void CHostCredCache::Clear()
{
    std::lock_guard lock(m_Lock);
    if (m_pMap)
        m_pMap->clear();
}

size_t CHostCredCache::Size() const
{
    std::lock_guard lock(m_Lock);
    return m_pMap ? m_pMap->size() : 0;
}

}  // namespace GFAgent

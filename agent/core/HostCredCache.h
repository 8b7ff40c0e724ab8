#pragma once
// A bounded, time-limited cache in front of a user or group name look-up. Failed look-ups are kept
// too (with an empty name), so a missing id costs one look-up per lifetime, not one per use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace GFAgent {

class CHostCredCache {
public:
    // (host, key, output) -> false on a look-up error.
    using Resolver = std::function<bool(const std::string&, const std::string&, std::string&)>;

    CHostCredCache(uint32_t lifetimeMs, size_t maxEntries, Resolver resolver);

    // The name for the key, from the cache while the entry is young enough, else from the resolver;
    // true when the name is not empty. The resolver runs under the cache's lock.
    bool LookupId(const std::string& host, const std::string& key, std::string& out);
    // Drops entries past their lifetime, then the oldest until the cache is within its bound.
    void Cull();
    void Clear();
    size_t Size() const;

private:
    struct SEntry {
        uint32_t stored;  // tick count when resolved
        std::string text;
    };
    void CullWithoutLock(uint32_t now);

    mutable std::mutex m_Lock;
    std::unique_ptr<std::map<std::string, SEntry>> m_pMap;  // created on first use
    uint32_t m_LifetimeMs;
    size_t m_MaxEntries;
    Resolver m_Resolver;
};

}  // namespace GFAgent

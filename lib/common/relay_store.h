// What a relay's clients may make it keep: the uploads its store took (the launcher's data directory)
// and the bodies of the uploads in progress (nginx writes each into the upload directory as it reads
// it). Uploads come from this host only, from two clients at most (127.0.0.1 and ::1, one upload at a
// time each), so the bodies in progress never pass kUploadClients times the largest body; the store
// takes an upload only while what it holds leaves that room within the quota.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace relay_store {

constexpr size_t kMaxFiles = 256;
constexpr uint64_t kMaxBodyBytes = 1000ull << 20;  // nginx's client_max_body_size "1000m"
constexpr uint64_t kUploadClients = 2;
constexpr uint64_t kQuotaBytes = 2 * kUploadClients * kMaxBodyBytes + (96ull << 20);

namespace detail {
inline uint64_t FromEnvironment(const char* name, uint64_t fallback)
{
#ifndef NDEBUG
    // Test builds: a quota a test reaches in seconds.
    if (const char* v = getenv(name); v && *v)
        return strtoull(v, nullptr, 10);
#else
    (void)name;
#endif
    return fallback;
}
}  // namespace detail

// Everything the uploads may occupy, stored and in progress (test builds: QVA_RELAY_QUOTA).
inline uint64_t QuotaBytes() { return detail::FromEnvironment("QVA_RELAY_QUOTA", kQuotaBytes); }
// The largest body the web server reads (test builds: QVA_RELAY_MAX_BODY).
inline uint64_t MaxBodyBytes() { return detail::FromEnvironment("QVA_RELAY_MAX_BODY", kMaxBodyBytes); }
// What the stored uploads may hold: the quota less the room of the bodies that may be in progress.
inline uint64_t StoredBytes()
{
    const uint64_t inProgress = kUploadClients * MaxBodyBytes();
    return QuotaBytes() > inProgress ? QuotaBytes() - inProgress : 0;
}

}  // namespace relay_store

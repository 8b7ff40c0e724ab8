#pragma once
// The SQL aggregate HASH(value, algorithm): digests the values of a group in row order with the named
// OpenSSL digest ("sha1", "sha256", ...) and returns the digest as a blob; an empty group gives an empty
// blob. Each value goes in as its decimal length, ':' and its bytes; NULL values add nothing (a group of
// NULLs is an empty group). The integrity database relies on it for its attribute hashes.

#include <cstddef>

struct sqlite3;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace GFAgent {

class CSqlHashAggregate {
public:
    // Registers "hash" with 2 arguments on the connection; the SQLite result code.
    static int Register(sqlite3* db);
    // Feeds one value as the aggregate does, for digests made outside SQL that must equal its own.
    static void Feed(EVP_MD_CTX* ctx, const void* data, size_t size);
};

}  // namespace GFAgent

#pragma once
// The SQL aggregate HASH(value, algorithm): digests the values of a group in row order with the named
// OpenSSL digest ("sha1", "sha256", ...) and returns the digest as a blob; an empty group gives an empty
// blob. Each value goes in as its decimal length, ':' and its bytes; NULL values add nothing. The integrity database relies on it for its attribute hashes.

struct sqlite3;

namespace GFAgent {

class CSqlHashAggregate {
public:
    // Registers "hash" with 2 arguments on the connection; the SQLite result code.
    static int Register(sqlite3* db);
};

}  // namespace GFAgent

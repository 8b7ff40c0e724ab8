#include "agent/core/SqlHashAggregate.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <sqlcipher/sqlite3.h>

namespace GFAgent {

namespace {

struct HashState {
    EVP_MD_CTX* ctx;
    bool failed;
};

void HashStep(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    auto* state = static_cast<HashState*>(sqlite3_aggregate_context(context, sizeof(HashState)));
    if (!state)
        return sqlite3_result_error_nomem(context);
    // A NULL value adds nothing, not even the start of a digest: a group of NULLs is an empty group.
    if (state->failed || sqlite3_value_type(argv[0]) == SQLITE_NULL)
        return;
    if (!state->ctx) {
        const char* name = argc > 1 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[1])) : nullptr;
        const EVP_MD* md = name ? EVP_get_digestbyname(name) : nullptr;
        state->ctx = EVP_MD_CTX_new();
        if (!md || !state->ctx || EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) {
            state->failed = true;
            return;
        }
    }
    const void* data = sqlite3_value_blob(argv[0]);
    int size = sqlite3_value_bytes(argv[0]);
    CSqlHashAggregate::Feed(state->ctx, data, static_cast<size_t>(size));
}

void HashFinal(sqlite3_context* context)
{
    auto* state = static_cast<HashState*>(sqlite3_aggregate_context(context, 0));
    if (!state || !state->ctx) {
        if (state && state->failed)
            sqlite3_result_error(context, "hash(): unknown digest", -1);
        else
            sqlite3_result_zeroblob(context, 0);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!state->failed && EVP_DigestFinal_ex(state->ctx, digest, &size) == 1)
        sqlite3_result_blob(context, digest, static_cast<int>(size), SQLITE_TRANSIENT);
    else
        sqlite3_result_error(context, "hash(): unknown digest", -1);
    EVP_MD_CTX_free(state->ctx);
    state->ctx = nullptr;
}

}  // namespace

void CSqlHashAggregate::Feed(EVP_MD_CTX* ctx, const void* data, size_t size)
{
    // Each value is preceded by its length, so ("12", "3") and ("1", "23") digest apart.
    char prefix[24];
    char* end = std::to_chars(prefix, prefix + sizeof prefix - 1, size).ptr;
    *end++ = ':';
    EVP_DigestUpdate(ctx, prefix, static_cast<size_t>(end - prefix));
    if (data && size > 0)
        EVP_DigestUpdate(ctx, data, size);
}

int CSqlHashAggregate::Register(sqlite3* db)
{
    return sqlite3_create_function_v2(db, "hash", 2, SQLITE_UTF8, nullptr, nullptr, HashStep, HashFinal, nullptr);
}

}  // namespace GFAgent

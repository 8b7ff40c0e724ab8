// The trait digest: SHA-0 compression from a zero state. Anchored by published SHA-0 values (with
// the standard start state) and by OpenSSL's SHA-1 (with the schedule rotation switched on).
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>

#include "keyhold/tests/support.h"

using namespace keyhold_test;

namespace {

keyhold::Sha0State standard_start()
{
    keyhold::Sha0State s{};
    const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memcpy(s.h, iv, sizeof iv);
    return s;
}

std::string digest_hex(keyhold::Sha0State s, const std::string& text, bool sha1_schedule, size_t piece = 0)
{
    if (piece == 0)
        piece = text.size() + 1;
    for (size_t off = 0; off < text.size(); off += piece)
        keyhold::sha_update(&s, text.data() + off, std::min(piece, text.size() - off), sha1_schedule);
    uint8_t out[20];
    keyhold::sha_final(&s, out, sha1_schedule);
    return to_hex(out, sizeof out);
}

}  // namespace

TEST(Digest, PublishedSha0Values)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {"The quick brown fox jumps over the lazy dog", "b03b401ba92d77666221e843feebf8c561cea5f7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_hex(standard_start(), c.text, false), c.digest) << '"' << c.text << '"';
        EXPECT_EQ(digest_hex(standard_start(), c.text, false, 5), c.digest) << '"' << c.text << "\" in pieces";
    }
}

TEST(Digest, WithRotationEqualsOpenSslSha1)
{
    std::string text;
    for (size_t length = 0; length <= 200; ++length) {
        uint8_t expect[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), expect);
        ASSERT_EQ(digest_hex(standard_start(), text, true), to_hex(expect, sizeof expect)) << "length " << length;
        ASSERT_EQ(digest_hex(standard_start(), text, true, 7), to_hex(expect, sizeof expect)) << "length " << length;
        text += char(length * 37 + 11);
    }
}

TEST(Digest, ExportedContextStartsFromZero)
{
    void* ctx = GF_Initialize_Hash_Context();
    ASSERT_NE(ctx, nullptr);
    const uint8_t zero[96] = {};
    EXPECT_EQ(std::memcmp(ctx, zero, sizeof zero), 0);
    EXPECT_EQ(GF_Add_To_Hash_Digest(ctx, "ab", 2), 1);
    EXPECT_EQ(GF_Add_To_Hash_Digest(ctx, "c", 1), 1);
    uint8_t out[20];
    EXPECT_EQ(GF_Get_Final_Hash(ctx, out), 1);
    EXPECT_EQ(GF_Finalize_Hash_Context(ctx), 1);

    EXPECT_EQ(to_hex(out, sizeof out), digest_hex(keyhold::Sha0State{}, "abc", false));
    EXPECT_NE(to_hex(out, sizeof out), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");

    EXPECT_EQ(GF_Add_To_Hash_Digest(nullptr, "a", 1), 2);
    EXPECT_EQ(GF_Get_Final_Hash(nullptr, out), 2);
    EXPECT_EQ(GF_Finalize_Hash_Context(nullptr), 2);
    EXPECT_EQ(GF_Get_Hash(), 1);
}

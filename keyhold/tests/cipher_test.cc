// AES-128-CBC contexts (NIST SP 800-38A vectors and the openssl command line as oracles) and the
// random source.
#include <gtest/gtest.h>

#include <cstring>

#include "keyhold/tests/support.h"

using namespace keyhold_test;

namespace {

const std::string kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

struct Context {
    explicit Context(const Bytes& key) { EXPECT_EQ(GF_Initialize_Crypto_Context(&ctx, key.data()), 1); }
    ~Context() { GF_Finalize_Crypto_Context(&ctx); }
    GF_Crypto_Context ctx{};
};

std::string fixed_iv_hex()
{
    uint8_t iv[16];
    keyhold::GF_get_initialization_vector(iv);
    return to_hex(iv, sizeof iv);
}

}  // namespace

TEST(Cipher, NistCbcAes128)
{
    Context c(from_hex(kNistKey));
    Bytes iv = from_hex(kNistIv), plain = from_hex(kNistPlain), out(plain.size());
    ASSERT_EQ(keyhold::cbc_with_iv(&c.ctx, iv.data(), plain.data(), out.data(), out.size(), false), 1);
    EXPECT_EQ(to_hex(out), kNistCipher);
    Bytes cipher = from_hex(kNistCipher);
    ASSERT_EQ(keyhold::cbc_with_iv(&c.ctx, iv.data(), cipher.data(), out.data(), out.size(), true), 1);
    EXPECT_EQ(to_hex(out), kNistPlain);
}

// Every call starts again from the fixed IV; a partial tail block is zero-filled and written whole
// when encrypting, and only the asked bytes are written when decrypting.
TEST(Cipher, FixedIvAndPartialBlocksMatchOpenssl)
{
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
    Context c(from_hex(key_hex));
    for (size_t length : {1u, 15u, 16u, 20u, 47u, 64u}) {
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = uint8_t(i * 13 + 5);
        Bytes padded = plain;
        padded.resize(keyhold::round_up16(length), 0);
        Bytes expect = openssl_cbc(padded, key_hex, fixed_iv_hex(), false);

        Bytes cipher(padded.size() + 16, 0xEE);
        ASSERT_EQ(GF_CBC_Encrypt(&c.ctx, plain.data(), cipher.data(), unsigned(length), 0), 1);
        EXPECT_EQ(to_hex(cipher.data(), padded.size()), to_hex(expect)) << length;
        EXPECT_EQ(cipher[padded.size()], 0xEE) << length;

        Bytes back(length + 16, 0xEE);
        ASSERT_EQ(GF_CBC_Encrypt(&c.ctx, expect.data(), back.data(), unsigned(length), 1), 1);
        EXPECT_EQ(to_hex(back.data(), length), to_hex(plain)) << length;
        EXPECT_EQ(back[length], 0xEE) << length;
    }
}

TEST(Cipher, RefusesWhatItCannotDoSafely)
{
    Context c(Bytes(16, 7));
    uint8_t buf[32] = {};
    GF_Crypto_Context unready{};
    unready.state = 2;
    EXPECT_EQ(GF_CBC_Encrypt(nullptr, buf, buf, 16, 0), 2);
    EXPECT_EQ(GF_CBC_Encrypt(&c.ctx, nullptr, buf, 16, 0), 2);
    EXPECT_EQ(GF_CBC_Encrypt(&c.ctx, buf, nullptr, 16, 0), 2);
    EXPECT_EQ(GF_CBC_Encrypt(&unready, buf, buf + 16, 16, 0), 2);
    EXPECT_EQ(GF_CBC_Encrypt(&c.ctx, buf, buf, 20, 0), 2);  // in place, partial tail
    EXPECT_EQ(GF_CBC_Encrypt(&c.ctx, buf, buf, 32, 0), 1);  // in place, whole blocks

    EXPECT_EQ(GF_Initialize_Crypto_Context(nullptr, buf), 2);
    EXPECT_EQ(GF_Initialize_Crypto_Context(&unready, nullptr), 2);
    EXPECT_EQ(GF_Finalize_Crypto_Context(&unready), 2);
    GF_Crypto_Context once{};
    ASSERT_EQ(GF_Initialize_Crypto_Context(&once, buf), 1);
    EXPECT_EQ(GF_Finalize_Crypto_Context(&once), 1);
    EXPECT_EQ(GF_Finalize_Crypto_Context(&once), 2);
}

TEST(Random, ReadsTheSourceAndRefusesAShortOne)
{
    uint8_t out[16] = {};
    EXPECT_EQ(GF_get_random_bits(128, out), 1);  // the system source
    EXPECT_EQ(GF_Get_Session_Key(out), 1);
    EXPECT_EQ(GF_get_random_bits(128, nullptr), 2);

    TempFile source(from_hex("00112233445566778899"));
    keyhold::set_random_source(source.path().c_str());
    EXPECT_EQ(GF_get_random_bits(64, out), 1);
    EXPECT_EQ(to_hex(out, 8), "0011223344556677");
    EXPECT_EQ(GF_get_random_bits(128, out), 2);  // ten bytes cannot give sixteen
    keyhold::set_random_source("/nonexistent/keyhold-random");
    EXPECT_EQ(GF_get_random_bits(8, out), 2);
    keyhold::set_random_source(nullptr);
}

TEST(Random, StoredPathsUnmaskAndRefuseIndexesOutsideTheTable)
{
    char path[256];
    ASSERT_EQ(keyhold::GF_get_ith_path(path, keyhold::kPathRandom), 1);
    EXPECT_STREQ(path, "/dev/urandom");
    ASSERT_EQ(keyhold::GF_get_ith_path(path, keyhold::kPathMachineId), 1);
    EXPECT_STREQ(path, "/etc/machine-id");
    EXPECT_EQ(keyhold::GF_get_ith_path(path, keyhold::kPathCount), 2);
    EXPECT_EQ(keyhold::GF_get_ith_path(path, -1), 2);
    EXPECT_EQ(keyhold::GF_get_ith_path(nullptr, 0), 2);
}

// Machine keys and the sealed envelope, on stand-in machines whose traits the test sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/byteorder.h"
#include "keyhold/tests/support.h"

using namespace keyhold_test;
using keyhold::data_offset;
using keyhold::round_up16;

namespace {

struct Freer {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Freer>;

int envelope_count()
{
    return (keyhold::kEnvelopeN - keyhold::kEnvelopeK + 1) * (keyhold::kEnvelopeN - keyhold::kEnvelopeK + 2) / 2;
}

Bytes seal(const Bytes& plain)
{
    unsigned length = unsigned(plain.size());
    Buffer env(GF_N_Choose_K_Encrypt(plain.data(), &length));
    EXPECT_TRUE(env);
    return env ? Bytes(env.get(), env.get() + length) : Bytes{};
}

struct Opened {
    bool ok;
    Bytes plain;
    int mismatch;
};

// Opens from a heap block of exactly the envelope's size, so any read past it is caught.
Opened open(const Bytes& envelope)
{
    Buffer exact(static_cast<uint8_t*>(std::malloc(std::max<size_t>(envelope.size(), 1))));
    std::memcpy(exact.get(), envelope.data(), envelope.size());
    unsigned length = unsigned(envelope.size());
    int mismatch = -1;
    Buffer plain(static_cast<uint8_t*>(GF_N_Choose_K_Decrypt(exact.get(), &length, &mismatch)));
    if (!plain)
        return {false, {}, mismatch};
    return {true, Bytes(plain.get(), plain.get() + length), mismatch};
}

Bytes pattern(size_t size)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

Slots with_changed(Slots slots, std::initializer_list<int> changed)
{
    for (int s : changed)
        slots[size_t(GF_SLOT_BYTES * s)] ^= 0x5A;
    return slots;
}

}  // namespace

TEST(Envelope, SealsAndOpensOnTheSameMachine)
{
    FakeMachine machine(sample_slots(7));
    const size_t header = data_offset(envelope_count());
    for (size_t size : {1u, 15u, 16u, 100u, 4096u}) {
        Bytes plain = pattern(size);
        Bytes env = seal(plain);
        EXPECT_GE(env.size(), header + round_up16(size)) << size;
        EXPECT_LE(env.size(), header + round_up16(size + 255)) << size;
        Opened o = open(env);
        ASSERT_TRUE(o.ok) << size;
        EXPECT_EQ(o.plain, plain);
        EXPECT_EQ(o.mismatch, 0);
    }
}

TEST(Envelope, OpensAfterSomeTraitsChangedButNotAfterAll)
{
    const Slots home = sample_slots(9);
    Bytes env;
    {
        FakeMachine machine(home);
        env = seal(pattern(33));
    }
    const struct {
        std::initializer_list<int> changed;
        bool opens;
    } cases[] = {
        {{0}, true},                   // first network address
        {{9}, true},                   // hardware serial
        {{3, 4}, true},                // memory and processor
        {{8, 10}, true},               // both disks
        {{0, 10}, true},               // first network address and first disk
        {{0, 1, 2, 3, 4, 9}, false},   // every trait the machine has
        // Another machine of the same memory and processor: another machine id (slot 5, and slot 9
        // without a product UUID) with other addresses on none, one or two interfaces.
        {{5, 9}, false},
        {{0, 5, 9}, false},
        {{0, 1, 5, 9}, false},
        {{5}, false},                  // the machine id alone
    };
    for (const auto& c : cases) {
        FakeMachine machine(with_changed(home, c.changed));
        Opened o = open(env);
        EXPECT_EQ(o.ok, c.opens) << "changed " << c.changed.size() << " slots";
        EXPECT_EQ(o.mismatch, 1);
        if (c.opens) {
            EXPECT_EQ(o.plain, pattern(33));
        }
    }
}

// With the random source fixed, the data key and the size block are known and the layout can be
// read back with the openssl command line.
TEST(Envelope, LayoutReadsBackWithOpenssl)
{
    FakeMachine machine(sample_slots(11));
    Bytes random = pattern(8192);
    TempFile source(random);
    keyhold::set_random_source(source.path().c_str());
    Bytes plain = pattern(50);
    Bytes env = seal(plain);
    keyhold::set_random_source(nullptr);

    const int count = envelope_count();
    const Bytes data_key(random.begin(), random.begin() + 16);
    const size_t pad_count = random[0];
    ASSERT_EQ(env.size(), data_offset(count) + round_up16(plain.size() + pad_count));
    EXPECT_EQ(GF_Read_Customer_ID(env.data()), 0u);
    EXPECT_EQ(GF_Read_Security_Version(env.data() + 36), 0u);

    const uint8_t* size_block = env.data() + keyhold::size_block_offset(count);
    EXPECT_EQ(qv::load_be32(size_block + 8), 50u ^ 0x5EC7A11Fu);
    EXPECT_EQ(to_hex(size_block, 8), to_hex(random.data(), 8));

    uint8_t ivb[16];
    keyhold::GF_get_initialization_vector(ivb);
    const std::string iv = to_hex(ivb, 16);
    Bytes data(env.begin() + long(data_offset(count)), env.end());
    Bytes opened = openssl_cbc(data, to_hex(data_key), iv, true);
    EXPECT_EQ(to_hex(opened.data(), plain.size()), to_hex(plain));

    GF_CNxK_Symetric_Key keys{};
    ASSERT_EQ(GF_Initialize_CNxK_Symetric_Key(&keys), count);
    Bytes slot_plain(32, 0);
    qv::store_be64(slot_plain.data(), GF_Get_Magic_Number());
    std::copy(data_key.begin(), data_key.end(), slot_plain.begin() + 8);
    for (int i : {0, 1, count - 1}) {
        uint8_t key[16];
        ASSERT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, i, key), 1);
        size_t off = keyhold::key_slot_offset(i);
        Bytes slot(env.begin() + long(off), env.begin() + long(off + 32));
        EXPECT_EQ(to_hex(openssl_cbc(slot, to_hex(key, 16), iv, true)), to_hex(slot_plain)) << "key slot " << i;
    }
    GF_Finalize_CNxK_Symetric_Key(&keys);
}

TEST(Envelope, MalformedEnvelopesDoNotOpen)
{
    FakeMachine machine(sample_slots(13));
    TempFile source(Bytes(4096, 0));  // no padding: the data ends right after its last block
    keyhold::set_random_source(source.path().c_str());
    const Bytes good = seal(pattern(40));
    keyhold::set_random_source(nullptr);
    const size_t header = data_offset(envelope_count());
    ASSERT_EQ(good.size(), header + 48);
    ASSERT_TRUE(open(good).ok);

    auto truncated = [&](size_t size) { return Bytes(good.begin(), good.begin() + long(size)); };
    auto stated = [&](uint32_t length) {
        Bytes b = good;
        qv::store_be32(b.data() + keyhold::size_block_offset(envelope_count()) + 8, length ^ 0x5EC7A11F);
        return b;
    };
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 1;
        return b;
    };
    const struct {
        const char* what;
        Bytes envelope;
    } cases[] = {
        {"one byte", truncated(1)},
        {"markers only", truncated(40)},
        {"cut inside the key slots", truncated(header - 33)},
        {"header without data", truncated(header)},
        {"last block cut short", truncated(header + 47)},
        {"wrong leading marker", flipped(0)},
        {"wrong version marker", flipped(39)},
        {"stated length 1 GiB", stated(1u << 30)},
        {"stated length 0", stated(0)},
        {"stated length one past the data", stated(49)},
        {"stated length all ones", stated(0xFFFFFFFF)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(open(c.envelope).ok) << c.what;

    unsigned length = 0;
    int mismatch = -1;
    EXPECT_EQ(GF_N_Choose_K_Decrypt(const_cast<uint8_t*>(good.data()), &length, &mismatch), nullptr);
    EXPECT_EQ(mismatch, 0);
    length = unsigned(good.size());
    EXPECT_EQ(GF_N_Choose_K_Decrypt(nullptr, &length, nullptr), nullptr);
    EXPECT_EQ(GF_N_Choose_K_Decrypt(const_cast<uint8_t*>(good.data()), nullptr, nullptr), nullptr);
    EXPECT_EQ(GF_N_Choose_K_Encrypt(nullptr, &length), nullptr);
    length = 0;
    EXPECT_EQ(GF_N_Choose_K_Encrypt("x", &length), nullptr);
}

TEST(Keys, MachineKeyIsStableAndFollowsTheTraits)
{
    uint8_t a[16], b[16];
    {
        FakeMachine machine(sample_slots(15));
        ASSERT_EQ(GF_Get_CNxN_Symetric_Key(a, 128), 1);
        ASSERT_EQ(GF_Get_CNxN_Symetric_Key(b, 128), 1);
        EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));

        // The combined digest of all usable slots, bytes 16-19 replacing bytes 0-3.
        GF_Fingerprint_Context ctx{};
        ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(keyhold::kMachineKeyN, keyhold::kMachineKeyK, &ctx), 1);
        EXPECT_EQ(GF_Get_N_Choose_K_Permutations(&ctx), 1);
        uint8_t h[20];
        GF_Get_CNxN_Fingerprint_Hash(h, &ctx);
        GF_Finalize_Fingerprint(&ctx);
        EXPECT_EQ(to_hex(a, 16), to_hex(h + 16, 4) + to_hex(h + 4, 12));

        uint8_t untouched[32];
        std::memset(untouched, 0xCD, sizeof untouched);
        EXPECT_EQ(GF_Get_CNxN_Symetric_Key(untouched, 256), 2);
        EXPECT_EQ(to_hex(untouched, 32), to_hex(Bytes(32, 0xCD)));
        EXPECT_EQ(GF_Get_CNxN_Symetric_Key(nullptr, 128), 2);
    }
    for (int slot : {0, 9, 10}) {
        FakeMachine machine(with_changed(sample_slots(15), {slot}));
        ASSERT_EQ(GF_Get_CNxN_Symetric_Key(b, 128), 1);
        EXPECT_NE(to_hex(a, 16), to_hex(b, 16)) << "slot " << slot;
    }
}

TEST(Keys, KeySetRefusesBadIndexesAndStates)
{
    FakeMachine machine(sample_slots(17));
    GF_CNxK_Symetric_Key keys{};
    ASSERT_EQ(GF_Initialize_CNxK_Symetric_Key(&keys), envelope_count());
    uint8_t key[16];
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, 0, key), 1);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, keys.count - 1, key), 1);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, keys.count, key), 2);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, -1, key), 2);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, 0, nullptr), 2);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(nullptr, 0, key), 2);
    EXPECT_EQ(GF_Print_ith_CNxK_Symetric_Key(&keys, 3), 1);
    EXPECT_EQ(GF_Print_ith_CNxK_Symetric_Key(&keys, keys.count), 2);
    EXPECT_EQ(GF_Finalize_CNxK_Symetric_Key(&keys), 1);
    EXPECT_EQ(GF_Finalize_CNxK_Symetric_Key(&keys), 2);
    EXPECT_EQ(GF_Get_ith_CNxK_Symetric_Key(&keys, 0, key), 2);
    EXPECT_EQ(GF_Print_ith_CNxK_Symetric_Key(&keys, 0), 2);
    EXPECT_EQ(GF_Finalize_CNxK_Symetric_Key(nullptr), 2);
    EXPECT_EQ(GF_Initialize_CNxK_Symetric_Key(nullptr), 0);
}

TEST(Keys, MarkersAndSizeBlock)
{
    uint8_t word[4];
    EXPECT_EQ(GF_Write_Customer_ID(nullptr), 2);
    EXPECT_EQ(GF_Write_Security_Version(nullptr), 2);
    ASSERT_EQ(GF_Write_Customer_ID(word), 1);
    EXPECT_EQ(GF_Read_Customer_ID(word), 0u);
    EXPECT_NE(GF_Read_Security_Version(word), 0u);

    uint8_t block[32], data_key[16] = {1, 2, 3};
    ASSERT_EQ(GF_Set_Encrypt_Data_Size(block, data_key, 12345), 1);
    EXPECT_EQ(GF_Get_Decrypt_Data_Size(block, data_key), 12345u);
    EXPECT_EQ(GF_Get_Decrypt_Data_Size(nullptr, data_key), 0u);
    EXPECT_EQ(GF_Get_Decrypt_Data_Size(block, nullptr), 0u);
    EXPECT_EQ(GF_Set_Encrypt_Data_Size(nullptr, data_key, 1), 2);
}

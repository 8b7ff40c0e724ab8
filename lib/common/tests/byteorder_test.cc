#include "common/byteorder.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct Record {
    qv::be32 magic;
    qv::be16 kind;
    qv::bei16 delta;
    qv::be64 stamp;
};
static_assert(sizeof(Record) == 16);
static_assert(offsetof(Record, stamp) == 8);

TEST(ByteOrder, AccessorsWriteNetworkOrder)
{
    uint8_t buf[8] = {};
    qv::store_be16(buf, 0x1234);
    EXPECT_EQ(0, std::memcmp(buf, "\x12\x34", 2));
    qv::store_be32(buf, 0xdeadbeef);
    EXPECT_EQ(0, std::memcmp(buf, "\xde\xad\xbe\xef", 4));
    qv::store_be64(buf, 0x0102030405060708ull);
    EXPECT_EQ(0, std::memcmp(buf, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(0x0102030405060708ull, qv::load_be64(buf));
    EXPECT_EQ(0x05060708u, qv::load_be32(buf + 4));
    EXPECT_EQ(0x0708u, qv::load_be16(buf + 6));
}

TEST(ByteOrder, WrapperTypesOverUnalignedBytes)
{
    alignas(8) uint8_t image[17] = {};
    Record* r = reinterpret_cast<Record*>(image + 1); // deliberately odd address
    r->magic = 0xCAFEF00D;
    r->kind = 7;
    r->delta = -2;
    r->stamp = 0x8000000000000001ull;
    EXPECT_EQ(0, std::memcmp(image + 1, "\xca\xfe\xf0\x0d\x00\x07\xff\xfe", 8));
    EXPECT_EQ(0xCAFEF00Du, uint32_t(r->magic));
    EXPECT_EQ(-2, int16_t(r->delta));
    EXPECT_EQ(0x8000000000000001ull, uint64_t(r->stamp));
}

} // namespace

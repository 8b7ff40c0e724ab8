#include <gtest/gtest.h>

#include <set>

#include "compiler/cfg/records.h"

TEST(OpTable, OpcodesAreUniqueAndBelow251)
{
    std::set<unsigned> ops;
    std::set<std::string> names;
    for (const qvx_op_row& row : qvx_op_table) {
        EXPECT_LT(row.op, 251u) << row.name;
        EXPECT_TRUE(ops.insert(row.op).second) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // A negated test is its opcode + 128 and its name with a leading "!".
        if (row.name[0] == '!') {
            EXPECT_STREQ(qvx_op_name(uint16_t(row.op - QVX_OP_NOT)), row.name + 1);
        }
    }
    EXPECT_EQ(ops.size(), size_t(QVX_NOPS));
    EXPECT_FALSE(qvx_op_valid(QVX_OP_JUMPSYM)); // resolved before the file is written
    EXPECT_FALSE(qvx_op_valid(69));
    EXPECT_FALSE(qvx_op_valid(20));
    EXPECT_TRUE(qvx_op_valid(QVX_OP_LNOT));
}

TEST(Records, PortTableMapSendsInterfacesWithoutTablesToRecordZero)
{
    static qvx_config_header h{};
    qvx_header_set_port_tables(&h, 3);
    EXPECT_EQ(h.n_port_tables.get(), 3u);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(h.port_table_map[k].get(), k < 3 ? k : 0) << k;
    // The map is 32 big-endian s32 words at 4140.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(qv::load_be32(raw + 4140 + 4 * 2), 2u);
}

TEST(Records, BitSetsAreBigEndianWordsLowBitFirst)
{
    static qvx_port_table t{};
    qvx_bit_set(t.tcp, 22);
    qvx_bit_set(t.tcp, 65535);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&t);
    EXPECT_EQ(qv::load_be32(raw + 32), 1u << 22);
    EXPECT_EQ(qv::load_be32(raw + 32 + 8188), 0x80000000u);
    EXPECT_TRUE(qvx_bit_test(t.tcp, 22));
    EXPECT_FALSE(qvx_bit_test(t.tcp, 23));
}

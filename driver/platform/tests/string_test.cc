#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "driver/platform/gf_platform.h"

namespace {

TEST(String, CopyTable)
{
    struct Case {
        size_t dst_size;
        const char* src;
        size_t src_max;
        int rc;
        const char* want; // dst afterwards when rc == 0
    } cases[] = {
        {6, "hello", 100, 0, "hello"},
        {5, "hello", 100, GF_ERR_NOSPACE, nullptr}, // exact fit leaves no room for the NUL
        {5, "hello", 5, 0, "hell"},                 // src_max counts the NUL
        {1, "hello", 1, 0, ""},
        {8, "hello", 0, 0, ""},                     // no characters admitted, no wrap-round
        {0, "hello", 0, GF_ERR_NOSPACE, nullptr},
        {0, "", 100, GF_ERR_NOSPACE, nullptr},
        {1, "", 100, 0, ""},
    };
    for (const Case& c : cases) {
        char dst[16];
        std::memset(dst, 'x', sizeof(dst));
        int rc = gf_string_copy(dst, c.dst_size, c.src, c.src_max);
        EXPECT_EQ(c.rc, rc) << c.src << " " << c.dst_size << " " << c.src_max;
        if (c.rc == 0)
            EXPECT_STREQ(c.want, dst);
        else
            EXPECT_EQ('x', dst[0]) << "nothing written on failure";
    }
    EXPECT_EQ(GF_ERR_INVAL, gf_string_copy(nullptr, 4, "a", 4));
}

TEST(String, LengthCompareFormat)
{
    EXPECT_EQ(5u, gf_string_length("hello", 100));
    EXPECT_EQ(3u, gf_string_length("hello", 3));
    EXPECT_EQ(0, gf_string_compare("abcX", "abcY", 3));
    EXPECT_LT(gf_string_compare("abcX", "abcY", 4), 0);
    char buf[8];
    EXPECT_EQ(11, gf_snprintf(buf, sizeof(buf), "%s-%d", "abc", 1234567));
    EXPECT_STREQ("abc-123", buf);
    const char hay[] = "abcabc";
    EXPECT_EQ(hay + 2, gf_memchr(hay, 'c', 6));
    EXPECT_EQ(nullptr, gf_memchr(hay, 'c', 2));
}

} // namespace

#include "common/zbio.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string temp_path(const char* name)
{
    return testing::TempDir() + "/zbio_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a python snippet with Debian's python3 (zlib is the oracle); argv[1..] are the given paths.
int python(const std::string& code, const std::string& a, const std::string& b)
{
    std::string script = temp_path("script.py");
    write_file(script, "import sys, zlib\n" + code + "\n");
    std::string cmd = "/usr/bin/python3 " + script + " " + a + " " + b;
    return system(cmd.c_str());
}

// Text-like data with long and short repeats plus random bytes, so every deflate path is taken.
std::string sample(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        switch (rng() % 3) {
        case 0: s += "GET /index.html HTTP/1.1\r\nHost: 198.18.0.1\r\n"; break;
        case 1: s.append(rng() % 300, static_cast<char>('a' + rng() % 26)); break;
        default:
            for (int i = 0; i < 64; ++i)
                s += static_cast<char>(rng());
        }
    }
    s.resize(size);
    return s;
}

std::string compress_with_bio(const std::string& data, size_t chunk)
{
    BIO* mem = BIO_new(BIO_s_mem());
    BioPtr chain(BIO_push(BIO_new(qv::zbio_method()), mem));
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        EXPECT_EQ(BIO_write(chain.get(), data.data() + off, static_cast<int>(n)), static_cast<int>(n));
    }
    EXPECT_EQ(BIO_flush(chain.get()), 1);
    char* p = nullptr;
    long len = BIO_get_mem_data(mem, &p);
    return std::string(p, static_cast<size_t>(len));
}

// Reads everything through the filter; returns the status the BIO ended with.
qv::zbio_status inflate_with_bio(const std::string& compressed, std::string* out, uint64_t limit, size_t chunk)
{
    BIO* mem = BIO_new_mem_buf(compressed.data(), static_cast<int>(compressed.size()));
    BioPtr chain(BIO_push(BIO_new(qv::zbio_method()), mem));
    EXPECT_EQ(qv::zbio_set_limit(chain.get(), limit), 1);
    std::vector<char> buf(chunk);
    out->clear();
    int n;
    while ((n = BIO_read(chain.get(), buf.data(), static_cast<int>(buf.size()))) > 0)
        out->append(buf.data(), static_cast<size_t>(n));
    if (n < 0) {
        EXPECT_NE(qv::zbio_get_status(chain.get()), qv::ZBIO_OK);
    }
    return qv::zbio_get_status(chain.get());
}

TEST(ZlibBio, PythonInflatesWhatWeCompress)
{
    struct {
        size_t size;
        size_t chunk;
    } cases[] = {{0, 1}, {1, 1}, {1000, 7}, {100000, 4096}, {3 << 20, 65536}};
    std::string raw = temp_path("raw"), packed = temp_path("packed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = sample(c.size, static_cast<unsigned>(c.size));
        write_file(raw, data);
        write_file(packed, compress_with_bio(data, c.chunk));
        EXPECT_EQ(python("z = open(sys.argv[2], 'rb').read()\n"
                         "d = zlib.decompressobj()\n"
                         "out = d.decompress(z)\n"
                         "sys.exit(0 if d.eof and not d.unused_data and out == open(sys.argv[1], 'rb').read() else 1)",
                         raw, packed),
                  0);
    }
    unlink(raw.c_str());
    unlink(packed.c_str());
}

TEST(ZlibBio, WeInflateWhatPythonCompressed)
{
    struct {
        size_t size;
        int level;
        size_t chunk;
    } cases[] = {{0, 6, 100}, {5, 0, 1}, {70000, 1, 3}, {1 << 20, 9, 8192}, {2 << 20, 6, 100000}};
    std::string raw = temp_path("raw2"), packed = temp_path("packed2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = sample(c.size, static_cast<unsigned>(c.size) + 1);
        write_file(raw, data);
        ASSERT_EQ(python("open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), " +
                             std::to_string(c.level) + "))",
                         raw, packed),
                  0);
        std::string out;
        EXPECT_EQ(inflate_with_bio(read_file(packed), &out, 0, c.chunk), qv::ZBIO_OK);
        EXPECT_TRUE(out == data);
    }
    unlink(raw.c_str());
    unlink(packed.c_str());
}

// 64 MiB of zeros squeezed into ~64 KiB: reading stops at the limit with an error.
TEST(ZlibBio, CompressionBombStopsAtTheLimit)
{
    std::string bomb = temp_path("bomb");
    ASSERT_EQ(python("open(sys.argv[1], 'wb').write(zlib.compress(bytes(64 << 20), 9))", bomb, ""), 0);
    std::string compressed = read_file(bomb);
    unlink(bomb.c_str());
    ASSERT_LT(compressed.size(), 100000u);

    ERR_clear_error();
    std::string out;
    EXPECT_EQ(inflate_with_bio(compressed, &out, 1 << 20, 65536), qv::ZBIO_LIMIT);
    EXPECT_LE(out.size(), 1u << 20);
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    EXPECT_NE(std::string(text).find("zlib filter::inflated data over the limit"), std::string::npos) << text;
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data, "inflated data exceeds the limit of 1048576 bytes");

    // Right at the limit is fine.
    std::string small = compress_with_bio(std::string(4096, 'x'), 4096);
    EXPECT_EQ(inflate_with_bio(small, &out, 4096, 1000), qv::ZBIO_OK);
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_EQ(inflate_with_bio(small, &out, 4095, 1000), qv::ZBIO_LIMIT);
}

TEST(ZlibBio, BrokenInputIsAnError)
{
    std::string good = compress_with_bio(sample(50000, 3), 1000);
    std::string corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0x55;
    struct {
        const char* name;
        std::string input;
        qv::zbio_status want;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 10), qv::ZBIO_TRUNCATED},
        {"empty", "", qv::ZBIO_TRUNCATED},
        {"not zlib", "plain text, not a zlib stream", qv::ZBIO_CORRUPT},
        {"corrupt", corrupt, qv::ZBIO_CORRUPT},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(inflate_with_bio(c.input, &out, 0, 4096), c.want) << c.name;
    }
    ERR_clear_error();

    // Nothing may be written once the stream is ended.
    BioPtr chain(BIO_push(BIO_new(qv::zbio_method()), BIO_new(BIO_s_mem())));
    EXPECT_EQ(BIO_write(chain.get(), "a", 1), 1);
    EXPECT_EQ(BIO_flush(chain.get()), 1);
    EXPECT_EQ(BIO_write(chain.get(), "b", 1), -1);
    EXPECT_EQ(qv::zbio_get_status(chain.get()), qv::ZBIO_FINISHED);
    ERR_clear_error();
}

}  // namespace

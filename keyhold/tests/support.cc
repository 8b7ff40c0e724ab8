#include "keyhold/tests/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace keyhold_test {

Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

TempFile::TempFile(const Bytes& content)
{
    char name[] = "/tmp/keyhold_test_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    path_ = name;
    if (!content.empty() && write(fd, content.data(), content.size()) != ssize_t(content.size()))
        throw std::runtime_error("write");
    close(fd);
}

TempFile::~TempFile()
{
    unlink(path_.c_str());
}

Bytes openssl_cbc(const Bytes& input, const std::string& key_hex, const std::string& iv_hex, bool decrypt)
{
    TempFile in(input);
    TempFile out(Bytes{});
    std::string cmd = "openssl enc -aes-128-cbc -nopad " + std::string(decrypt ? "-d " : "") + "-K " + key_hex +
                      " -iv " + iv_hex + " -in " + in.path() + " -out " + out.path();
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + cmd);
    std::ifstream f(out.path(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Slots sample_slots(uint8_t seed)
{
    Slots slots{};
    for (int s = 0; s < 11; ++s) {
        for (int b = 0; b < GF_SLOT_BYTES; ++b)
            slots[GF_SLOT_BYTES * s + b] = uint8_t(seed * 31 + s * 17 + b * 7 + 1);
    }
    return slots;
}

}  // namespace keyhold_test

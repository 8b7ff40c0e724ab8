// Helpers shared by the keyhold tests: hex text, the openssl command line as an oracle, and a
// stand-in machine whose traits the test chooses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keyhold/internal.h"

namespace keyhold_test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// Runs `openssl enc -aes-128-cbc -nopad` over input with the given key and IV (hex); the output.
Bytes openssl_cbc(const Bytes& input, const std::string& key_hex, const std::string& iv_hex, bool decrypt);

// 17 slots of 20 bytes.
using Slots = std::array<uint8_t, GF_SLOT_COUNT * GF_SLOT_BYTES>;

// Slots that look like a machine: each filled slot a pattern seeded by `seed`, slots 11-16 zero.
Slots sample_slots(uint8_t seed);

// While alive, every fingerprint reads these slots instead of the machine.
class FakeMachine {
public:
    explicit FakeMachine(const Slots& slots) : slots_(slots) { keyhold::set_test_slots(slots_.data()); }
    ~FakeMachine() { keyhold::set_test_slots(nullptr); }
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

private:
    Slots slots_;
};

// A temporary file with the given content, removed at the end of the scope.
class TempFile {
public:
    explicit TempFile(const Bytes& content);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace keyhold_test

// Reads this machine's traits for the namespace test:
//   keyhold_probe seal FILE            seal the test text into FILE
//   keyhold_probe open FILE            open FILE here; prints "mismatch N"; exit 1 when it does not open
//   keyhold_probe open-elsewhere FILE  the same on this machine with every trait changed
//   keyhold_probe slot N               slot N of this machine in hex
//   keyhold_probe seal-fuzz-machine FILE   seal the test text on the fuzz target's stand-in machine
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keyhold/fuzz/fixed_machine.h"
#include "keyhold/internal.h"

namespace {

const char kText[] = "keyhold probe: a sealed pass phrase";

std::vector<unsigned char> machine_slots()
{
    GF_Fingerprint_Context ctx{};
    std::vector<unsigned char> slots(GF_SLOT_COUNT * GF_SLOT_BYTES);
    if (GF_Initialize_Fingerprint(&ctx) == GF_SUCCESS)
        std::memcpy(slots.data(), ctx.slots, slots.size());
    GF_Finalize_Fingerprint(&ctx);
    return slots;
}

int seal(const char* path)
{
    unsigned length = sizeof kText;
    unsigned char* env = GF_N_Choose_K_Encrypt(kText, &length);
    if (!env)
        return 1;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(env), length);
    std::free(env);
    return 0;
}

int open(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned length = unsigned(env.size());
    int mismatch = -1;
    auto* plain = static_cast<char*>(GF_N_Choose_K_Decrypt(env.data(), &length, &mismatch));
    std::printf("mismatch %d\n", mismatch);
    bool ok = plain && length == sizeof kText && std::memcmp(plain, kText, length) == 0;
    std::free(plain);
    std::puts(ok ? "opened" : "did not open");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: keyhold_probe seal|open|open-elsewhere|slot|seal-fuzz-machine ARG\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "seal")
        return seal(argv[2]);
    if (cmd == "open")
        return open(argv[2]);
    if (cmd == "open-elsewhere") {
        std::vector<unsigned char> slots = machine_slots();
        for (int s : {0, 1, 2, 3, 4, 9})  // network addresses, memory, processor, serial
            slots[size_t(GF_SLOT_BYTES * s + 7)] ^= 0xA5;
        keyhold::set_test_slots(slots.data());
        return open(argv[2]);
    }
    if (cmd == "slot") {
        std::vector<unsigned char> slots = machine_slots();
        int n = std::atoi(argv[2]);
        for (int b = 0; b < GF_SLOT_BYTES; ++b)
            std::printf("%02x", slots[size_t(GF_SLOT_BYTES * n + b)]);
        std::printf("\n");
        return 0;
    }
    if (cmd == "seal-fuzz-machine") {
        keyhold::set_test_slots(keyhold_fuzz::fixed_machine_slots());
        return seal(argv[2]);
    }
    return 2;
}

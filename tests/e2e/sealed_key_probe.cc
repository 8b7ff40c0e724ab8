// sealed_key_probe HEX: opens a secret sealed on this machine (the agent database's "7gInfo" value, in
// hex) and prints it, so that a test can read the agent's encrypted databases with the sqlcipher shell.
#include <cstdio>
#include <string>
#include <vector>

#include "keyhold/sealed.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sealed_key_probe HEX\n");
        return 2;
    }
    std::string hex = argv[1];
    std::vector<uint8_t> sealed, plain;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        sealed.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (!Keyhold::OpenSealed(sealed, plain, nullptr)) {
        std::fprintf(stderr, "the secret does not open on this machine\n");
        return 1;
    }
    std::fwrite(plain.data(), 1, plain.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

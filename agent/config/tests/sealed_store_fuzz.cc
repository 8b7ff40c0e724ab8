// Fuzz target over the reader of stored configuration files: trimming, the sealed element, its
// Base64 and the machine-bound envelope. The first byte picks the input's form: 0, the file text as
// it is; 1, the rest inside the sealed element; 2, the rest sealed on this machine, stored, and then
// damaged at the offsets the next bytes name. An undamaged stored file reads back as what was sealed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "keyhold/sealed.h"
#include "qvacore/Log.h"
#include "qvacore/http.h"

using GFAgent::CConfigUpdateThread;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string sink;
    static QvaCore::CLogCapture* quiet = new QvaCore::CLogCapture(sink, 0, false, false);
    (void)quiet;
    sink.clear();
    if (size == 0 || size > 64 * 1024)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string signedText;
    switch (data[0] % 3) {
    case 0:
        (void)CConfigUpdateThread::SignedTextFromFile(rest, &signedText);
        break;
    case 1:
        (void)CConfigUpdateThread::SignedTextFromFile(
            " \n<SealedSecurityConfiguration>" + rest + "</SealedSecurityConfiguration>\r\n", &signedText);
        break;
    default: {
        // Up to four damage offsets (two bytes each) lead; the rest is the text to seal.
        size_t damages = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % 5;
        if (rest.size() < 1 + 2 * damages)
            return 0;
        std::string plain = rest.substr(1 + 2 * damages);
        std::vector<uint8_t> bytes(plain.begin(), plain.end()), sealed;
        if (!Keyhold::Seal(bytes, sealed))
            return 0;
        std::string file = "<SealedSecurityConfiguration>\n" +
                           QvaCore::toBase64String(std::string_view(reinterpret_cast<const char*>(sealed.data()),
                                                                    sealed.size())) +
                           "\n</SealedSecurityConfiguration>\n";
        for (size_t i = 0; i < damages; ++i) {
            size_t at = (static_cast<uint8_t>(rest[1 + 2 * i]) << 8 | static_cast<uint8_t>(rest[2 + 2 * i])) % file.size();
            file[at] = static_cast<char>(file[at] ^ 0x5a);
        }
        bool opened = CConfigUpdateThread::SignedTextFromFile(file, &signedText);
        if (damages == 0 && (!opened || signedText != plain))
            std::abort();
        break;
    }
    }
    return 0;
}

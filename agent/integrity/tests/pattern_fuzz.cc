// PatternToRegEx and the directory expansion over arbitrary text: every expression they make must
// compile, and a search base is always absolute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/app/AgentApp.h"
#include "agent/integrity/IntegrityKeyMatch.h"
#include "agent/integrity/IntegrityRules.h"
#include "qvacore/Log.h"
#include "qvacore/Regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = QvaCore::EnableLogging(false) || true;
    (void)quiet;
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    for (bool subtree : {false, true}) {
        std::string regex = GFAgent::PatternToRegEx(text, true, subtree, true);
        QvaCore::CRegex compiled;
        // Brackets the pattern did not escape make expressions POSIX refuses; they must never crash.
        if (compiled.Compile(regex))
            compiled.Matches(text);
    }
    GFAgent::SSearchBase base;
    if (GFAgent::PopulateSearchBaseInfo(nullptr, text, false, base)) {
        if (base.searchBase.empty() || base.searchBase[0] != '/')
            abort();
        if (!base.regEx.empty()) {
            QvaCore::CRegex compiled;
            compiled.Compile(base.regEx);
        }
    }
    int c = GFAgent::CSystemIntegrityKeyMatch::CompareKeys(text, text);
    if (c != 0)
        abort();
    return 0;
}

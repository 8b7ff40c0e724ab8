// Fuzz target: the regular-expression and word-pattern compilers and matchers. The input is a
// pattern, a zero byte, then the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/loginspect/engine/lorix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_gfstdc();
    const char* d = reinterpret_cast<const char*>(data);
    const void* z = memchr(d, 0, size);
    size_t plen = z ? static_cast<size_t>(static_cast<const char*>(z) - d) : size;
    std::string pattern(d, plen);
    std::string text = z ? std::string(d + plen + 1, size - plen - 1) : std::string("abc 123 def");
    text = text.c_str();  // the matchers see C strings
    OSRegex re;
    if (OSRegex_Compile(pattern.c_str(), &re, OS_RETURN_SUBSTRING)) {
        const char* end = OSRegex_Execute(text.c_str(), &re);
        if (end && (end < text.c_str() || end > text.c_str() + text.size())) __builtin_trap();
        OSRegex_FreePattern(&re);
    }
    OSMatch m;
    if (OSMatch_Compile(pattern.c_str(), &m, 0)) {
        OSMatch_Execute(text.c_str(), text.size(), &m);
        OSMatch_FreePattern(&m);
    }
    OS_WordMatch(pattern.c_str(), text.c_str());
    if (gfstdc_alloc_count() != 0) __builtin_trap();
    cleanup_gfstdc();
    return 0;
}

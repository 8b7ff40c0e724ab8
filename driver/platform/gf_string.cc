#include "driver/platform/gf_string.h"

#include <cstdio>
#include <cstring>

#include "driver/platform/gf_errors.h"

int gf_string_compare(const char* a, const char* b, size_t n)
{
    return std::strncmp(a, b, n);
}

size_t gf_string_length(const char* s, size_t max)
{
    return s ? strnlen(s, max) : 0;
}

int gf_string_copy(char* dst, size_t dst_size, const char* src, size_t src_max)
{
    if (!dst || !src)
        return GF_ERR_INVAL;
    // A maximum of 0 admits no character of src (and must not wrap round to a huge count).
    size_t n = src_max ? strnlen(src, src_max - 1) : 0;
    if (n + 1 > dst_size)
        return GF_ERR_NOSPACE;
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return 0;
}

int gf_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int gf_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    return std::vsnprintf(buf, size, fmt, ap);
}

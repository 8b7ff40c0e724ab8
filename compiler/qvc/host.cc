// Console functions that the shared configuration code expects from its host program.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

long gf_panic(long)
{
    fputs("internal error...exiting", stderr);
    exit(1);
}

const char* gf_warn(const char* fmt, ...)
{
    if (!fmt)
        return nullptr;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    return fmt;
}

void produce_output(void*, const char* buf, size_t len, const int* flag)
{
    if (!flag || !*flag)
        return;
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
}

void GF_Fingerprint_Debug(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

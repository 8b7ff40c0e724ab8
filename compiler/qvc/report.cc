// Case tables, error and note reporting, attribute value helpers.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "compiler/qvc/qvc.h"

unsigned char trlower[256];
unsigned char trupper[256];
int qvc_use_bio = 1;
FILE* qvc_statsfp = nullptr;
qvc_state g;

void qvc_build_case_tables()
{
    for (int c = 0; c < 256; c++) {
        trlower[c] = (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : uint8_t(c);
        trupper[c] = (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : uint8_t(c);
    }
}

bool qvc_ieq(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (trlower[uint8_t(*a)] != trlower[uint8_t(*b)])
            return false;
    return *a == *b;
}

void (*qvc_exit_hook)(int status) = nullptr;

void qvc_exit(int status)
{
    if (qvc_exit_hook)
        qvc_exit_hook(status);
    fflush(stdout);
    fflush(stderr);
    if (qvc_statsfp)
        fclose(qvc_statsfp);
    exit(status);
}

void qvc_stats(const char* fmt, ...)
{
    if (!qvc_statsfp)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(qvc_statsfp, fmt, ap);
    va_end(ap);
}

static int current_line()
{
    return g.parser ? int(XML_GetCurrentLineNumber(g.parser)) : 0;
}

// One message line with the XML line number and the innermost reporting context.
static void report(const char* kind, bool with_context_name, const char* fmt, va_list ap)
{
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    int line = current_line();
    if (g.have_filter_ctx)
        fprintf(stderr, "%d: %s: filter=\"%s\" rule=%d: %s\n", line, kind, g.filter_name.c_str(), g.rule_no, msg);
    else if (g.have_apptype_ctx)
        fprintf(stderr, "%d: %s: apptype=\"%s\": %s\n", line, kind, g.apptype_name.c_str(), msg);
    else if (with_context_name && !g.context_name.empty())
        fprintf(stderr, "%d: %s: context=\"%s\": %s\n", line, kind, g.context_name.c_str(), msg);
    else
        fprintf(stderr, "%d: %s: %s\n", line, kind, msg);
}

static void count_error()
{
    if (++g.nerrors > 10) {
        fprintf(stderr, "exit after %d errs\n", g.nerrors);
        qvc_exit(1);
    }
}

void errf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report("error", true, fmt, ap);
    va_end(ap);
    count_error();
}

const char* qvc_infile = nullptr;

void elemerrf(const char* fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s:%d: error: <%s>: %s\n", qvc_infile ? qvc_infile : "-", current_line(), g.element.c_str(), msg);
    count_error();
}

void warnf(const char* fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (qvc_infile)
        fprintf(stderr, "%s:%d: warning: %s\n", qvc_infile, current_line(), msg);
    else
        fprintf(stderr, "%d: warning: %s\n", current_line(), msg);
}

void notef(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report("note", false, fmt, ap);
    va_end(ap);
}

std::vector<std::string> qvc_split(const char* s)
{
    std::vector<std::string> items;
    std::string all(s);
    size_t pos = 0;
    for (;;) {
        size_t comma = all.find(',', pos);
        items.push_back(all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            return items;
        pos = comma + 1;
    }
}

uint32_t qvc_num(const char* s)
{
    return uint32_t(strtoul(s, nullptr, 0));
}

uint64_t qvc_num64(const char* s)
{
    return strtoull(s, nullptr, 0);
}

long qvc_int(const char* s)
{
    return strtol(s, nullptr, 0);
}

bool qvc_flag(const char* s)
{
    return !(qvc_ieq(s, "false") || strcmp(s, "0") == 0);
}

static const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

const char* qvc_strict_number(const char* s, uint64_t max, uint64_t* out)
{
    // strtoull alone would take a sign, leading blanks and a bare "0x"; a number here starts with
    // a digit and its digits are all read.
    if (*s < '0' || *s > '9')
        return nullptr;
    errno = 0;
    char* end;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno == ERANGE || v > max)
        return nullptr;
    *out = v;
    return end;
}

bool qvc_strict_u32(const char* s, uint32_t max, uint32_t* out)
{
    uint64_t v;
    const char* end = qvc_strict_number(skip_blanks(s), max, &v);
    if (!end || *skip_blanks(end) != '\0')
        return false;
    *out = uint32_t(v);
    return true;
}

bool qvc_strict_flag(const char* s, bool* out)
{
    if (qvc_ieq(s, "true") || strcmp(s, "1") == 0)
        *out = true;
    else if (qvc_ieq(s, "false") || strcmp(s, "0") == 0)
        *out = false;
    else
        return false;
    return true;
}

port_parse qvc_parse_port_range(const char* s, uint32_t* lo, uint32_t* hi)
{
    // A port is "N" or "N-M", blanks allowed around each number and the dash, numbers in C notation.
    // Anything else is refused whole: read leniently, "80 - 90" or "48000x" would name fewer ports.
    uint64_t a, b;
    const char* p = qvc_strict_number(skip_blanks(s), UINT64_MAX, &a);
    if (!p)
        return PORT_SYNTAX;
    p = skip_blanks(p);
    b = a;
    if (*p == '-') {
        p = qvc_strict_number(skip_blanks(p + 1), UINT64_MAX, &b);
        if (!p)
            return PORT_SYNTAX;
        p = skip_blanks(p);
    }
    if (*p != '\0')
        return PORT_SYNTAX;
    if (a > 65535 || b > 65535)
        return PORT_RANGE;
    *lo = uint32_t(a);
    *hi = uint32_t(b);
    return PORT_OK;
}

const char* qvc_attr(const char** atts, const char* name)
{
    for (int i = 0; atts[i]; i += 2)
        if (strcmp(atts[i], name) == 0)
            return atts[i + 1];
    return nullptr;
}

uint32_t qvc_add_string(const char* s, bool with_nul)
{
    uint32_t off = uint32_t(g.strings.size());
    g.strings.append(s);
    if (with_nul)
        g.strings.push_back('\0');
    return off;
}

#include "driver/core/core_trace.h"

#include <cstdarg>

#include "driver/platform/gf_platform.h"

std::atomic<int32_t> qva_trace_level_value{1};

namespace {

// Areas and options change rarely and are read on every trace that passes the level test.
gf_spinlock g_lock = GF_SPINLOCK_INITIALIZER;
char g_areas[QVA_TRACE_AREAS_SIZE]; // comma-separated prefixes; empty = all; guarded by g_lock
std::atomic<bool> g_show_file{true};
std::atomic<bool> g_show_line{true};
qva_trace_option_hook* g_hooks; // guarded by g_lock

bool is_blank(char c)
{
    return c == ' ' || (unsigned char)c < 0x20 || c == 0x7f;
}

bool starts_with(const char* s, size_t len, const char* word)
{
    size_t n = gf_string_length(word, 64);
    return len >= n && gf_memcmp(s, word, n) == 0;
}

void standard_options(char sign, const char* text, size_t len)
{
    if (sign != '+' && sign != '-')
        return;
    bool on = sign == '+';
    if (starts_with(text, len, "file"))
        g_show_file = on;
    else if (starts_with(text, len, "line"))
        g_show_line = on;
}

qva_trace_option_hook g_standard_hook = {standard_options, nullptr};

void offer_option(char sign, const char* text, size_t len)
{
    gf_spin_lock(&g_lock);
    if (!g_hooks)
        g_hooks = &g_standard_hook;
    qva_trace_option_hook* h = g_hooks;
    gf_spin_unlock(&g_lock);
    // Hooks are added only while loading; the chain is stable while a configuration is applied.
    for (; h; h = h->next)
        h->apply(sign, text, len);
}

const char* base_name(const char* path)
{
    const char* b = path;
    for (const char* p = path; *p; p++)
        if (*p == '/')
            b = p + 1;
    return b;
}

} // namespace

void qva_trace_set_level(int32_t level)
{
    qva_trace_level_value.store(level);
}

int qva_trace_cfg(const char* text)
{
    if (!text)
        return GF_ERR_INVAL;
    char areas[QVA_TRACE_AREAS_SIZE];
    size_t used = 0;
    areas[0] = '\0';
    const char* p = text;
    while (*p) {
        while (*p && is_blank(*p))
            p++;
        const char* item = p;
        while (*p && *p != ',')
            p++;
        size_t len = size_t(p - item);
        while (len > 0 && is_blank(item[len - 1]))
            len--;
        if (*p == ',')
            p++;
        if (len == 0)
            continue;
        char c = item[0];
        if ((c == '+' || c == '-' || c == '!') && len > 1) {
            offer_option(c, item + 1, len - 1);
        } else if (c == '*' && len == 1) {
            used = 0;
            areas[0] = '\0';
            break;
        } else if (c >= '0' && c <= '9') {
            if (qva_trace_level() != QVA_TRACE_DEBUG_LEVEL)
                qva_trace_set_level(c - '0');
        } else if ((c >= 'a' && c <= 'z') || c == 'Z') {
            if (used + len + 2 > sizeof(areas))
                continue; // no room: the item is dropped, the others stay
            gf_memmove(areas + used, item, len);
            used += len;
            areas[used++] = ',';
            areas[used] = '\0';
        }
    }
    gf_spin_lock(&g_lock);
    gf_memmove(g_areas, areas, used + 1);
    gf_spin_unlock(&g_lock);
    return 0;
}

int qva_trace_get(char* buf, size_t size)
{
    char areas[QVA_TRACE_AREAS_SIZE];
    gf_spin_lock(&g_lock);
    gf_memmove(areas, g_areas, sizeof(areas));
    gf_spin_unlock(&g_lock);
    // "*" ends a configuration, so the areas come last.
    int n = gf_snprintf(buf, size, "%d,%s,%s,%s", qva_trace_level(), g_show_file ? "+file" : "-file",
                        g_show_line ? "+line" : "-line", areas[0] ? areas : "*");
    if (n < 0 || size_t(n) >= size)
        return GF_ERR_NOSPACE;
    return n;
}

bool qva_trace_area_on(const char* area)
{
    if (!area)
        return false;
    bool on = false;
    gf_spin_lock(&g_lock);
    if (!g_areas[0]) {
        on = true;
    } else {
        const char* item = g_areas;
        while (*item && !on) {
            const char* end = item;
            while (*end && *end != ',')
                end++;
            size_t len = size_t(end - item);
            on = len > 0 && gf_string_compare(item, area, len) == 0;
            item = *end ? end + 1 : end;
        }
    }
    gf_spin_unlock(&g_lock);
    return on;
}

char* qva_trace_fmt_msg(const char* fmt, ...)
{
    char* msg = static_cast<char*>(gf_alloc(QVA_TRACE_MSG_SIZE));
    if (!msg)
        return nullptr;
    va_list ap;
    va_start(ap, fmt);
    gf_vsnprintf(msg, QVA_TRACE_MSG_SIZE, fmt, ap);
    va_end(ap);
    return msg;
}

void qva_do_trace(int level, const char* area, const char* file, int line, char* msg)
{
    if (!msg)
        return;
    if (!g_show_file)
        gf_console(GF_CE_WARN, "%s/%d  | %s\n", area, level, msg);
    else if (!g_show_line)
        gf_console(GF_CE_WARN, "%s/%d  | %s | %s\n", area, level, msg, base_name(file));
    else
        gf_console(GF_CE_WARN, "%s/%d  | %s | %s:%d\n", area, level, msg, base_name(file), line);
    gf_free(msg);
}

void __gf_trace_data(int level, const char* area, int, const void* bytes, size_t len)
{
    if (qva_trace_level() < level || !qva_trace_area_on(area) || !bytes)
        return;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    for (size_t off = 0; off < len; off += 16) {
        char line[128];
        size_t n = size_t(gf_snprintf(line, sizeof(line), "[%04x] ", unsigned(off)));
        for (size_t i = 0; i < 16; i++) {
            if (off + i < len)
                n += size_t(gf_snprintf(line + n, sizeof(line) - n, " %02x", b[off + i]));
            else
                n += size_t(gf_snprintf(line + n, sizeof(line) - n, "   "));
            if (i % 4 == 3)
                line[n++] = ' ';
            if (i == 7)
                line[n++] = ' ';
        }
        line[n++] = ' ';
        for (size_t i = 0; i < 16 && off + i < len; i++) {
            uint8_t c = b[off + i];
            line[n++] = (c >= 0x20 && c < 0x7f) ? char(c) : '.';
        }
        line[n] = '\0';
        gf_console(GF_CE_WARN, "%s\n", line);
    }
}

void qva_trace_add_option_hook(qva_trace_option_hook* hook)
{
    gf_spin_lock(&g_lock);
    if (!g_hooks)
        g_hooks = &g_standard_hook;
    hook->next = g_hooks;
    g_hooks = hook;
    gf_spin_unlock(&g_lock);
}

void qva_trace_remove_option_hook(qva_trace_option_hook* hook)
{
    gf_spin_lock(&g_lock);
    for (qva_trace_option_hook** h = &g_hooks; *h; h = &(*h)->next) {
        if (*h == hook) {
            *h = hook->next;
            break;
        }
    }
    gf_spin_unlock(&g_lock);
}

void qva_trace_reset()
{
    qva_trace_set_level(1);
    gf_spin_lock(&g_lock);
    g_areas[0] = '\0';
    gf_spin_unlock(&g_lock);
    g_show_file = true;
    g_show_line = true;
}

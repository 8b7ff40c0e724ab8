// Value syntaxes of the packet side: IPv4 and IPv6 addresses, IP, port and MAC lists, hour-of-week
// schedules. Each list parser appends its entries to the shared vectors and returns {first, count}.
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/hexdigit.h"
#include "compiler/qvc/qvc.h"

namespace {

bool at_addr_end(char c)
{
    return c == '\0' || c == '/' || c == '-';
}

// Dotted IPv4 with "*" wildcards into 4 address and 4 mask bytes; nullptr on error (reported unless quiet).
const char* parse_ipv4(const char* s, uint8_t* addr, uint8_t* mask, bool quiet)
{
    const char* p = s;
    for (int i = 0; i < 4; i++) {
        if (*p == '*') {
            addr[i] = 0;
            mask[i] = 0;
            p++;
        } else {
            char* e;
            unsigned long v = strtoul(p, &e, 0);
            if (e == p || *p == '-' || *p == '+') {
                if (!quiet)
                    errf("invalid ip field");
                return nullptr;
            }
            if (v > 255) {
                if (!quiet)
                    errf("invalid ip - field out of range 1-255");
                return nullptr;
            }
            addr[i] = uint8_t(v);
            mask[i] = 255;
            p = e;
        }
        if (i < 3) {
            if (*p != '.') {
                if (!quiet)
                    errf("invalid ip field seperator");
                return nullptr;
            }
            p++;
        }
    }
    return p;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

template <typename F>
void for_each_item(const char* s, F f)
{
    for (const std::string& raw : qvc_split(s)) {
        std::string item = trim(raw);
        if (!item.empty())
            f(item.c_str());
    }
}

}  // namespace

// IPv6 text up to its end, "/" or "-". Returns the position after the address, nullptr on error.
const char* parseIpv6(const char* s, uint8_t addr[16])
{
    uint8_t buf[16] = {};
    int n = 0, gap = -1;
    const char* p = s;
    bool malformed = false;
    if (p[0] == ':' && p[1] != ':') {
        errf("invalid start sequence\n");
        return nullptr;
    }
    while (!at_addr_end(*p)) {
        if (p[0] == ':' && p[1] == ':') {
            if (gap >= 0) {
                malformed = true;
                break;
            }
            gap = n;
            p += 2;
            continue;
        }
        const char* q = p;
        unsigned v = 0;
        int digits = 0;
        while (hexval(*q) >= 0) {
            v = (v << 4) | unsigned(hexval(*q));
            q++;
            digits++;
        }
        if (*q == '.') {
            uint8_t m[4];
            if (n + 4 > 16 || !(q = parse_ipv4(p, buf + n, m, true)) || !at_addr_end(*q)) {
                errf("IPv6 addr error");
                return nullptr;
            }
            n += 4;
            p = q;
            break;
        }
        if (digits == 0 || digits > 4 || n >= 16) {
            if (digits == 0 && *q != ':') {
                errf("IPv6 addr error");
                return nullptr;
            }
            malformed = true;
            break;
        }
        buf[n] = uint8_t(v >> 8);
        buf[n + 1] = uint8_t(v);
        n += 2;
        p = q;
        if (at_addr_end(*p))
            break;
        if (*p != ':') {
            errf("IPv6 addr error");
            return nullptr;
        }
        if (p[1] == ':')
            continue;
        p++;
        if (*p == '\0') {
            errf("IPv6 input buffer error");
            return nullptr;
        }
    }
    if (!malformed) {
        if (gap >= 0) {
            if (n == 16) {
                errf("IPv6 address len error");
                return nullptr;
            }
            int tail = n - gap;
            memmove(buf + 16 - tail, buf + gap, size_t(tail));
            memset(buf + gap, 0, size_t(16 - tail - gap));
        } else if (n < 16) {
            malformed = true;
        }
    }
    if (malformed) {
        errf("IPv6 addr error");
        return nullptr;
    }
    memcpy(addr, buf, 16);
    return p;
}

bool parse_exact_ipv4(const char* s, uint8_t addr[4], uint8_t mask[4])
{
    const char* end = parse_ipv4(s, addr, mask, true);
    return end && *end == '\0';
}

const char* parseIp(const char* s, uint8_t addr[16], uint8_t mask[16], bool* ok, uint8_t* family)
{
    memset(addr, 0, 16);
    memset(mask, 0, 16);
    *ok = false;
    const char* colon = strchr(s, ':');
    const char* dash = strchr(s, '-');
    const char* end;
    bool v6 = colon && (!dash || colon < dash);
    if (family)
        *family = v6 ? 6 : 4;
    if (v6) {
        end = parseIpv6(s, addr);
        if (end) {
            memset(mask, 0xFF, 16);
            g.saw_ipv6 = true;
        }
    } else {
        end = parse_ipv4(s, addr, mask, false);
    }
    *ok = end != nullptr;
    return end;
}

static void append_ip_item(const char* s, qvc_iplist* out)
{
    qvc_addr_entry e;
    bool ok;
    const char* p = parseIp(s, e.a, e.b, &ok, &e.family);
    if (!ok)
        return;
    bool v6 = e.family == 6;
    if (*p == '\0') {
        g.addrs.push_back(e);
        out->addr.count++;
        return;
    }
    if (*p == '-') {
        qvc_addr_entry r;
        uint8_t hi_mask[16], hi_family;
        memcpy(r.a, e.a, 16);
        r.family = e.family;
        const char* q = parseIp(p + 1, r.b, hi_mask, &ok, &hi_family);
        if (!ok)
            return;
        if (*q != '\0') {
            errf("invalid ip format, cidr/mask expected");
            return;
        }
        // A range that can hold no address would make its rule match nothing.
        if (e.family != hi_family) {
            elemerrf("ip range %s mixes IPv4 and IPv6", s);
            return;
        }
        if (memcmp(r.a, r.b, 16) > 0) {
            elemerrf("ip range %s is inverted: its first address is above its last", s);
            return;
        }
        g.ranges.push_back(r);
        out->range.count++;
        return;
    }
    if (*p == '/') {
        if (v6) {
            errf("IPv6 CIDR support not implemented yet ");
            return;
        }
        const char* m = p + 1;
        if (strchr(m, '.')) {
            uint8_t mb[16], unused[16], mask_family;
            const char* q = parseIp(m, mb, unused, &ok, &mask_family);
            if (!ok)
                return;
            if (*q != '\0' || mask_family != 4) {
                errf("invalid ip format, cidr/mask expected");
                return;
            }
            memcpy(e.b, mb, 4);
        } else {
            char* q;
            unsigned long bits = strtoul(m, &q, 10);
            if (q == m || *q != '\0') {
                errf("invalid ip format, cidr/mask expected");
                return;
            }
            if (bits > 32) {
                errf("invalid cidr > 32");
                bits = 32;
            }
            uint32_t mv = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
            e.b[0] = uint8_t(mv >> 24);
            e.b[1] = uint8_t(mv >> 16);
            e.b[2] = uint8_t(mv >> 8);
            e.b[3] = uint8_t(mv);
        }
        g.addrs.push_back(e);
        out->addr.count++;
        return;
    }
    errf("invalid ip format, cidr/mask expected");
}

bool parse_ip_list(const char* s, qvc_iplist* out)
{
    int before = g.nerrors;
    out->addr = {uint32_t(g.addrs.size()), 0};
    out->range = {uint32_t(g.ranges.size()), 0};
    for_each_item(s, [&](const char* item) { append_ip_item(item, out); });
    return g.nerrors == before;
}

bool parse_port_list(const char* s, qvc_listref* out)
{
    int before = g.nerrors;
    *out = {uint32_t(g.ports.size()), 0};
    for_each_item(s, [&](const char* item) {
        uint32_t lo, hi;
        switch (qvc_parse_port_range(item, &lo, &hi)) {
        case PORT_SYNTAX:
            errf("invalid port/port range format");
            return;
        case PORT_RANGE:
            errf("port out of range 0-65535");
            return;
        case PORT_OK:
            break;
        }
        if (lo > hi) {
            elemerrf("port range %s is inverted: %u is above %u", item, lo, hi);
            return;
        }
        g.ports.push_back({uint16_t(lo), uint16_t(hi)});
        out->count++;
    });
    return g.nerrors == before;
}

bool parse_mac_list(const char* s, qvc_listref* out)
{
    int before = g.nerrors;
    *out = {uint32_t(g.macs.size()), 0};
    for_each_item(s, [&](const char* item) {
        qvc_mac_entry m;
        const char* p = item;
        for (;;) {
            char* e;
            unsigned long v = strtoul(p, &e, 16);
            if (e == p || v > 0xFF || *p == '-' || *p == '+') {
                errf("invalid mac address");
                return;
            }
            if (m.n == sizeof m.b) {
                errf("mac address too long");
                return;
            }
            m.b[m.n++] = uint8_t(v);
            if (*e == '\0') {
                // Only a six-byte entry can equal a frame's address: a shorter one would make its
                // rule match nothing.
                if (m.n != 6) {
                    elemerrf("mac address %s: an Ethernet address has 6 bytes", item);
                    return;
                }
                break;
            }
            if (*e != ':') {
                errf("invalid mac seperator");
                return;
            }
            p = e + 1;
        }
        g.macs.push_back(m);
        out->count++;
    });
    return g.nerrors == before;
}

int parse_schedule(const char* s, qvc_sched* out)
{
    size_t len = strlen(s);
    if (len < 168) {
        errf("bitmap attribute too short");
        return -1;
    }
    if (len > 168) {
        errf("bitmap schedule too long");
        return -1;
    }
    *out = qvc_sched{};
    int ones = 0;
    for (int h = 0; h < 168; h++) {
        if (s[h] == '1') {
            out->bits[h / 8] |= uint8_t(1u << (h % 8));
            ones++;
        } else if (s[h] != '0') {
            errf("invalid bit in bitmap");
            return -1;
        }
    }
    if (ones == 168)
        return 0;
    if (ones == 0) {
        errf("schedule makes filter null");
        return -1;
    }
    return 1;
}

void parseEmbeddedIpList(qvc_iplist* rec, const char* from, const char* to, const char* ip, const char* mask,
                         const char* listid)
{
    std::string text;
    if (ip) {
        if (listid || to || from)
            errf("multiple ip definitions");
        // An IPv6 address carries its own full mask; a dotted default mask would make it a CIDR item.
        if (!mask && strchr(ip, ':'))
            text = ip;
        else
            text = std::string(ip) + "/" + (mask ? mask : "255.255.255.255");
    } else if (from || to) {
        if (listid || mask)
            errf("multiple ip definitions");
        if (from && to) {
            text = std::string(from) + "-" + to;
        } else {
            errf("missing ipTo or ipFrom");
            text = "0.0.0.0";
        }
    }
    if (listid) {
        auto it = g.iplists.find(listid);
        if (it == g.iplists.end())
            errf("ip list id not previously defined");
        else
            *rec = it->second;
        return;
    }
    if (!text.empty())
        parse_ip_list(text.c_str(), rec);
}

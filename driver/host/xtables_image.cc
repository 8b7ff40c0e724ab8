#include "driver/host/xtables_image.h"

#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace qvahost {

namespace {

// IPv4 and IPv6 differ only in their structures' names and sizes, and their socket level.
template <class Info, class Get, class Entry>
bool Read(int fd, int level, int get_info, int get_entries, const char* table, std::string* image, size_t max)
{
    // The table may change between asking its size and reading it: the kernel then refuses the
    // read (EAGAIN) and it is asked again.
    for (int attempt = 0; attempt < 4; attempt++) {
        Info info{};
        std::strncpy(info.name, table, sizeof info.name - 1);
        socklen_t len = sizeof info;
        if (getsockopt(fd, level, get_info, &info, &len) != 0 || len != sizeof info)
            return false;
        if (info.size > max)
            return false;
        std::vector<char> buf(sizeof(Get) + info.size);
        Get* get = reinterpret_cast<Get*>(buf.data());
        std::strncpy(get->name, table, sizeof get->name - 1);
        get->size = info.size;
        len = socklen_t(buf.size());
        if (getsockopt(fd, level, get_entries, get, &len) != 0) {
            if (errno == EAGAIN)
                continue;
            return false;
        }
        // The counters move with every packet and the back pointers are the kernel's own: both
        // are left out, the rest is the rules as written.
        char* entries = buf.data() + sizeof(Get);
        for (size_t off = 0; off < info.size;) {
            if (info.size - off < sizeof(Entry))
                return false;
            Entry e;
            std::memcpy(&e, entries + off, sizeof e);
            if (e.next_offset < sizeof(Entry) || e.next_offset > info.size - off)
                return false;
            e.counters = {};
            e.comefrom = 0;
            std::memcpy(entries + off, &e, sizeof e);
            off += e.next_offset;
        }
        image->assign(reinterpret_cast<const char*>(&info), sizeof info);
        image->append(entries, info.size);
        return true;
    }
    return false;
}

} // namespace

bool XtablesImage(int family, const char* table, std::string* image, size_t max_bytes)
{
    image->clear();
    if (family != AF_INET && family != AF_INET6)
        return false;
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    bool ok = family == AF_INET
                  ? Read<ipt_getinfo, ipt_get_entries, ipt_entry>(fd, IPPROTO_IP, IPT_SO_GET_INFO,
                                                                  IPT_SO_GET_ENTRIES, table, image, max_bytes)
                  : Read<ip6t_getinfo, ip6t_get_entries, ip6t_entry>(fd, IPPROTO_IPV6, IP6T_SO_GET_INFO,
                                                                     IP6T_SO_GET_ENTRIES, table, image, max_bytes);
    close(fd);
    if (!ok)
        image->clear();
    return ok;
}

} // namespace qvahost

#include "qvacore/listenports.h"

#include "qvacore/Util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace QvaCore {

namespace {

// Socket inode -> the processes holding it (in /proc order).
std::map<unsigned long, std::vector<int>> SocketOwners()
{
    std::map<unsigned long, std::vector<int>> owners;
    DIR* proc = opendir("/proc");
    if (!proc)
        return owners;
    while (dirent* e = readdir(proc)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent* f = readdir(fds)) {
            char link[64];
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            unsigned long inode;
            if (std::sscanf(link, "socket:[%lu]", &inode) == 1) {
                auto& v = owners[inode];
                if (v.empty() || v.back() != pid)
                    v.push_back(static_cast<int>(pid));
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

std::string AddressText(const std::string& hex, bool v6)
{
    char out[INET6_ADDRSTRLEN] = "";
    if (!v6) {
        in_addr a;
        a.s_addr = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)); // kernel byte order
        inet_ntop(AF_INET, &a, out, sizeof out);
    } else if (hex.size() == 32) {
        in6_addr a;
        for (int w = 0; w < 4; ++w) {
            uint32_t v = static_cast<uint32_t>(std::strtoul(hex.substr(static_cast<size_t>(w) * 8, 8).c_str(), nullptr, 16));
            std::memcpy(&a.s6_addr[w * 4], &v, 4);
        }
        inet_ntop(AF_INET6, &a, out, sizeof out);
    }
    return out;
}

bool ReadTable(const std::string& path, const char* protocol, bool v6, bool tcp, CListenPorts& ports,
               std::map<unsigned long, std::vector<int>>& owners, std::vector<unsigned long>& inodes)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        char local[64], remote[64];
        unsigned state;
        unsigned long inode;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %*s %*s %*s %*u %*u %lu", local, remote, &state, &inode) != 4)
            continue;
        // TCP_LISTEN, or an unconnected UDP socket (TCP_CLOSE in the UDP tables)
        if ((tcp && state != 0x0A) || (!tcp && state != 0x07))
            continue;
        std::string l(local);
        size_t colon = l.find(':');
        if (colon == std::string::npos)
            continue;
        auto& p = ports.AddNew();
        p.protocol = protocol;
        p.address = AddressText(l.substr(0, colon), v6);
        p.port = static_cast<int32_t>(std::strtoul(l.substr(colon + 1).c_str(), nullptr, 16));
        auto it = owners.find(inode);
        if (it != owners.end() && !it->second.empty()) {
            p.processId = it->second.front();
            std::ifstream comm("/proc/" + std::to_string(p.processId) + "/comm");
            std::getline(comm, p.process);
        }
        inodes.push_back(inode);
    }
    return true;
}

bool ReadAll(CListenPorts& ports, std::map<unsigned long, std::vector<int>>& owners, std::vector<unsigned long>& inodes)
{
    owners = SocketOwners();
    // The calling thread's network namespace (/proc/net is the process leader's).
    std::string net = access("/proc/thread-self/net", F_OK) == 0 ? "/proc/thread-self/net/" : "/proc/net/";
    bool any = false;
    any |= ReadTable(net + "tcp", "tcp", false, true, ports, owners, inodes);
    any |= ReadTable(net + "tcp6", "tcp6", true, true, ports, owners, inodes);
    any |= ReadTable(net + "udp", "udp", false, false, ports, owners, inodes);
    any |= ReadTable(net + "udp6", "udp6", true, false, ports, owners, inodes);
    return any;
}

// Start of a process in seconds since 1970, 0 when unknown.
int64_t ProcessStart(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22)
            start = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream st("/proc/stat");
    std::string key;
    long long btime = 0;
    while (st >> key) {
        if (key == "btime") {
            st >> btime;
            break;
        }
    }
    long hz = sysconf(_SC_CLK_TCK);
    return btime && hz > 0 ? btime + static_cast<int64_t>(start / static_cast<unsigned long long>(hz)) : 0;
}

} // namespace

bool ReadListenPorts(CListenPorts& ports)
{
    std::map<unsigned long, std::vector<int>> owners;
    std::vector<unsigned long> inodes;
    return ReadAll(ports, owners, inodes);
}

bool GetHmdListenPorts(int resultType, const std::string& detail, CHostMetaDataQueryResult& result)
{
    CListenPorts ports;
    std::map<unsigned long, std::vector<int>> owners;
    std::vector<unsigned long> inodes;
    result.resultType = resultType;
    if (!ReadAll(ports, owners, inodes)) {
        result.status = 1;
        result.statusText = "Unable to read the socket tables";
        return false;
    }
    bool detailed = detail == "detailed";
    for (size_t i = 0; i < ports.size(); ++i) {
        const CListenPort& p = *ports.items[i];
        auto rec = std::make_unique<CHostMetaData>();
        rec->type = "listenPort";
        rec->key = p.protocol + ":" + p.address + ":" + std::to_string(p.port);
        rec->AppendAttribute("protocol", p.protocol);
        rec->AppendAttribute("address", p.address);
        rec->AppendAttribute("port", std::to_string(p.port));
        if (detailed && p.processId > 0) {
            std::string base = "/proc/" + std::to_string(p.processId);
            rec->AppendAttribute("process", p.process);
            rec->AppendAttribute("processId", std::to_string(p.processId));
            char exe[4096];
            ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0)
                rec->AppendAttribute("path", std::string(exe, static_cast<size_t>(n)));
            struct stat st;
            if (stat(base.c_str(), &st) == 0) {
                rec->AppendAttribute("user", LookupUID(st.st_uid));
                rec->AppendAttribute("userId", std::to_string(st.st_uid));
                rec->AppendAttribute("group", LookupGID(st.st_gid));
                rec->AppendAttribute("groupId", std::to_string(st.st_gid));
            }
            if (int64_t created = ProcessStart(p.processId))
                rec->AppendAttribute("created", std::to_string(created));
            rec->AppendAttribute("listeners", std::to_string(owners[inodes[i]].size()));
        }
        result.Items().Add(std::move(rec));
    }
    return true;
}

} // namespace QvaCore

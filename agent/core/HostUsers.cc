// Host data: users, groups, their name caches, file security and file attributes.

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/records.h"

using GFAgent::CAgentServices;

namespace {

// The password and group databases have one process-wide cursor each: every walk takes this lock.
std::mutex g_AccountDbLock;

constexpr size_t kWorkBuffer = 8192;

struct SGroupEntry {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;
};

// The group database in one pass, under the lock; stops at the first entry that cannot be read.
std::vector<SGroupEntry> ReadGroups()
{
    std::vector<SGroupEntry> groups;
    std::lock_guard lock(g_AccountDbLock);
    std::vector<char> buffer(kWorkBuffer);
    group entry;
    group* found = nullptr;
    setgrent();
    for (;;) {
        int rc = getgrent_r(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);  // an entry larger than the buffer: read it again larger
            continue;
        }
        if (rc != 0 || !found)
            break;
        SGroupEntry g{found->gr_name ? found->gr_name : "", found->gr_gid, {}};
        for (char** m = found->gr_mem; m && *m; ++m)
            g.members.emplace_back(*m);
        groups.push_back(std::move(g));
    }
    endgrent();
    return groups;
}

struct SUserEntry {
    std::string name, shell, home, gecos;
    uid_t uid;
    gid_t gid;
};

std::vector<SUserEntry> ReadUsers()
{
    std::vector<SUserEntry> users;
    std::lock_guard lock(g_AccountDbLock);
    std::vector<char> buffer(kWorkBuffer);
    passwd entry;
    passwd* found = nullptr;
    setpwent();
    for (;;) {
        int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            break;
        auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
        users.push_back({text(found->pw_name), text(found->pw_shell), text(found->pw_dir), text(found->pw_gecos),
                         found->pw_uid, found->pw_gid});
    }
    endpwent();
    return users;
}

std::string Join(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

std::string Decimal(long long value)
{
    return std::to_string(value);
}

// Local midnight of today in milliseconds since 1970.
int64_t TodayMillis()
{
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local)) * 1000;
}

constexpr int64_t kDayMs = 86400000;

struct SShadowEntry {
    spwd numbers;          // its text fields are not kept
    std::string password;  // the encrypted password field
    bool hasPassword;
};

void AddShadowAttributes(QvaCore::CHostMetaData& record, const SShadowEntry& entry)
{
    const spwd& sp = entry.numbers;
    auto set = [](long v) { return v != -1; };
    if (set(sp.sp_warn))
        record.AppendAttribute("passwordWarningDays", Decimal(sp.sp_warn));
    if (set(sp.sp_min))
        record.AppendAttribute("passwordMinDaysBetweenChanges", Decimal(sp.sp_min));
    if (set(sp.sp_max))
        record.AppendAttribute("passwordExpiryInDays", Decimal(sp.sp_max));
    if (set(sp.sp_inact))
        record.AppendAttribute("passwordExpiredDaysBeforeDisabled", Decimal(sp.sp_inact));
    record.AppendAttribute("passwordNeverExpires", sp.sp_max == -1 || sp.sp_max > 10000 ? "true" : "false");
    if (set(sp.sp_lstchg))
        record.AppendAttribute("passwordLastChanged", Decimal(sp.sp_lstchg * kDayMs));
    if (set(sp.sp_expire))
        record.AppendAttribute("passwordExpiry", Decimal(sp.sp_expire * kDayMs));
    int64_t today = TodayMillis();
    bool expired = set(sp.sp_lstchg) && set(sp.sp_max) && (sp.sp_lstchg + sp.sp_max) * kDayMs < today;
    bool disabled =
        (set(sp.sp_lstchg) && set(sp.sp_max) && set(sp.sp_inact) &&
         (sp.sp_lstchg + sp.sp_max + sp.sp_inact) * kDayMs < today) ||
        (set(sp.sp_expire) && sp.sp_expire * kDayMs < today);
    const char* pw = entry.hasPassword ? entry.password.c_str() : nullptr;
    bool locked = pw && *pw && (pw[0] == '!' || pw[1] == '\0' || std::strcmp(pw, "*LK*") == 0);
    record.AppendAttribute("passwordHasExpired", expired ? "true" : "false");
    record.AppendAttribute("lockedOut", locked ? "true" : "false");
    record.AppendAttribute("disabled", disabled ? "true" : "false");
    if (set(sp.sp_min) && set(sp.sp_max))
        record.AppendAttribute("cannotChangePassword", sp.sp_min > sp.sp_max ? "true" : "false");
}


// The shadow database in one pass, under the lock: the first entry of each name. Empty when it cannot
// be read (no privilege).
std::map<std::string, SShadowEntry> ReadShadows()
{
    std::map<std::string, SShadowEntry> entries;
    std::lock_guard lock(g_AccountDbLock);
    std::vector<char> buffer(kWorkBuffer);
    spwd entry;
    spwd* found = nullptr;
    setspent();
    for (;;) {
        int rc = getspent_r(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            break;
        if (!found->sp_namp)
            continue;
        SShadowEntry e{*found, found->sp_pwdp ? found->sp_pwdp : "", found->sp_pwdp != nullptr};
        e.numbers.sp_namp = nullptr;
        e.numbers.sp_pwdp = nullptr;
        entries.emplace(found->sp_namp, std::move(e));
    }
    endspent();
    return entries;
}

}  // namespace

bool CAgentServices::HostCredToString(uint32_t id, std::string& text)
{
    text = std::to_string(static_cast<unsigned long>(id));
    return true;
}

bool CAgentServices::LookupGID(const std::string& host, const std::string& idText, std::string& name)
{
    return QvaCore::LookupGID(host, idText, name);
}

bool CAgentServices::LookupGroupId(const std::string& host, const std::string& key, std::string& name)
{
    return m_GroupCache.LookupId(host, key, name);
}

bool CAgentServices::LookupUserId(const std::string& host, const std::string& key, std::string& name)
{
    return m_UserCache.LookupId(host, key, name);
}

bool CAgentServices::LookupGroupId(const std::string& host, uint32_t id, std::string& idText, std::string& name)
{
    HostCredToString(id, idText);
    return LookupGroupId(host, idText, name);
}

bool CAgentServices::LookupUserId(const std::string& host, uint32_t id, std::string& idText, std::string& name)
{
    HostCredToString(id, idText);
    return LookupUserId(host, idText, name);
}

void CAgentServices::ClearGroupAndUserLookupCache()
{
    m_GroupCache.Clear();
    m_UserCache.Clear();
}

bool CAgentServices::GetHmdUsers(QvaCore::CHostMetaDataQueryResult& result, int, const std::string*)
{
    std::vector<SUserEntry> users = ReadUsers();
    // One snapshot of the group database serves every user's membership.
    std::vector<SGroupEntry> groups = ReadGroups();
    // Member name -> the groups that list it, in database order, each once.
    std::map<std::string, std::vector<size_t>> memberOf;
    for (size_t i = 0; i < groups.size(); ++i)
        for (const auto& name : groups[i].members) {
            auto& list = memberOf[name];
            if (list.empty() || list.back() != i)
                list.push_back(i);
        }
    std::map<std::string, SShadowEntry> shadows = ReadShadows();
    // The primary group's name from the same snapshot (the first entry of an id, as a look-up finds);
    // an id the snapshot lacks goes to the group cache.
    std::map<gid_t, std::string> groupOf;
    for (const auto& g : groups)
        if (!g.name.empty())
            groupOf.emplace(g.gid, g.name);
    for (const auto& user : users) {
        auto record = std::make_unique<QvaCore::CHostMetaData>();
        record->type = "user";
        record->key = user.name;
        record->AppendAttribute("userFriendly", user.name);
        record->AppendAttribute("user", std::to_string(user.uid));
        if (!user.shell.empty())
            record->AppendAttribute("logonShell", user.shell);
        if (!user.home.empty())
            record->AppendAttribute("homeFolder", user.home);
        if (!user.gecos.empty())
            record->AppendAttribute("fullName", user.gecos);
        std::string gidText, groupName;
        auto primary = groupOf.find(user.gid);
        if (primary != groupOf.end()) {
            record->AppendAttribute("group", std::to_string(user.gid));
            record->AppendAttribute("groupFriendly", primary->second);
        } else if (LookupGroupId(user.name, user.gid, gidText, groupName)) {
            record->AppendAttribute("group", gidText);
            record->AppendAttribute("groupFriendly", groupName);
        }
        auto shadow = shadows.find(user.name);
        if (shadow != shadows.end())
            AddShadowAttributes(*record, shadow->second);
        auto member = memberOf.find(user.name);
        if (member != memberOf.end()) {
            std::vector<std::string> ids, names;
            for (size_t index : member->second) {
                ids.push_back(std::to_string(groups[index].gid));
                names.push_back(groups[index].name);
            }
            record->AppendAttribute("groups", Join(ids));
            record->AppendAttribute("groupsFriendly", Join(names));
        }
        result.Items().items.push_back(std::move(record));
    }
    return true;
}

bool CAgentServices::GetHmdGroups(QvaCore::CHostMetaDataQueryResult& result, int, const std::string*)
{
    for (const auto& g : ReadGroups()) {
        auto record = std::make_unique<QvaCore::CHostMetaData>();
        record->type = "group";
        record->key = g.name;
        record->AppendAttribute("groupFriendly", g.name);
        record->AppendAttribute("group", std::to_string(g.gid));
        if (!g.members.empty())
            record->AppendAttribute("members", Join(g.members));
        result.Items().items.push_back(std::move(record));
    }
    return true;
}

bool CAgentServices::GetFileTimestamps(const std::string& path, int64_t* accessed, int64_t* modified, int64_t* changed,
                                  int64_t* size, struct stat* info) const
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    if (accessed)
        *accessed = ns(st.st_atim);
    if (modified)
        *modified = ns(st.st_mtim);
    if (changed)
        *changed = ns(st.st_ctim);
    if (size)
        *size = static_cast<int64_t>(st.st_size);
    if (info)
        *info = st;
    return true;
}

bool CAgentServices::FileIsExecutable(const std::string&, int fd) const
{
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    unsigned char header[52];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return false;
    if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2))
        return false;
    auto half = [&](int at) {
        return header[5] == 1 ? header[at] | header[at + 1] << 8 : header[at] << 8 | header[at + 1];
    };
    return half(16) <= 4 && half(18) <= 94;
}

namespace {

constexpr int kDefaultTag = 0x1000;
constexpr size_t kAclText = 4096;

struct SAclEntry {
    int tag;
    uint32_t id;
    int perm;
};

// Entries of the access ACL and then, for a directory, of the default ACL (tags with 0x1000 added).
bool ReadAcl(const std::string& path, bool directory, std::vector<SAclEntry>& entries)
{
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        if (type == ACL_TYPE_DEFAULT && !directory)
            break;
        acl_t acl = acl_get_file(path.c_str(), type);
        if (!acl)
            return false;
        acl_entry_t entry;
        for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t permset;
            if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0)
                continue;
            SAclEntry e{static_cast<int>(tag) + (type == ACL_TYPE_DEFAULT ? kDefaultTag : 0), 0, 0};
            if (tag == ACL_USER || tag == ACL_GROUP) {
                void* qualifier = acl_get_qualifier(entry);
                if (qualifier) {
                    e.id = *static_cast<uint32_t*>(qualifier);
                    acl_free(qualifier);
                }
            }
            e.perm = (acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
                     (acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
            entries.push_back(e);
        }
        acl_free(acl);
    }
    return true;
}

std::string Mode(int bits)
{
    return {bits & 4 ? 'r' : '-', bits & 2 ? 'w' : '-', bits & 1 ? 'x' : '-'};
}

}  // namespace

// The access-control text of the entries, within `size` bytes with the terminator; an item that does
// not fit is left out. False when nothing was written.
static bool FormatAcl(CAgentServices& app, const std::string& path, const std::vector<SAclEntry>& entries,
                      uint32_t owner, std::string& out, size_t size, bool friendly)
{
    out.clear();
    if (size == 0)
        return false;
    auto user = [&](uint32_t id) {
        std::string idText, name;
        app.LookupUserId(path, id, idText, name);
        return friendly ? name : idText;
    };
    auto group = [&](uint32_t id) {
        std::string idText, name;
        app.LookupGroupId(path, id, idText, name);
        return friendly ? name : idText;
    };
    bool any = false;
    for (const auto& e : entries) {
        std::string mode = Mode(e.perm), item;
        switch (e.tag) {
        case ACL_USER_OBJ: item = "user:" + user(owner) + ":" + mode; break;
        case ACL_USER: item = "user:" + user(e.id) + ":" + mode; break;
        case ACL_GROUP_OBJ: item = "group::" + mode; break;
        case ACL_GROUP: item = "group:" + group(e.id) + ":" + mode; break;
        case ACL_MASK: item = "mask:" + mode; break;
        case ACL_OTHER: item = "other:" + mode; break;
        case kDefaultTag + ACL_USER_OBJ: item = "default:user::" + mode; break;
        case kDefaultTag + ACL_USER: item = "default:user:" + user(e.id) + ":" + mode; break;
        case kDefaultTag + ACL_GROUP_OBJ: item = "default:group::" + mode; break;
        case kDefaultTag + ACL_GROUP: item = "default:group:" + group(e.id) + ":" + mode; break;
        case kDefaultTag + ACL_MASK: item = "default:mask:" + mode; break;
        case kDefaultTag + ACL_OTHER: item = "default:other:" + mode; break;
        default: continue;
        }
        if (item.size() >= 2048)
            continue;
        size_t needed = out.size() + (out.empty() ? 0 : 1) + item.size() + 1;
        if (needed > size)
            continue;
        out += (out.empty() ? "" : ",") + item;
        any = true;
    }
    return any;
}

bool CAgentServices::FileGetSecurityInfo(const std::string& path, std::string& ownerId, std::string& ownerName,
                                    std::string& groupId, std::string& groupName, std::string& aclIds,
                                    std::string& aclNames)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return FileGetSecurityInfo(path, st, ownerId, ownerName, groupId, groupName, aclIds, aclNames);
}

bool CAgentServices::FileGetSecurityInfo(const std::string& path, const struct stat& st, std::string& ownerId,
                                         std::string& ownerName, std::string& groupId, std::string& groupName,
                                         std::string& aclIds, std::string& aclNames)
{
    LookupGroupId(path, st.st_gid, groupId, groupName);
    LookupUserId(path, st.st_uid, ownerId, ownerName);

    std::vector<SAclEntry> entries;
    // A link has no ACL of its own, and a file whose ACL says no more than its mode shows the mode.
    if (!S_ISLNK(st.st_mode) && acl_extended_file_nofollow(path.c_str()) == 1 &&
        !ReadAcl(path, S_ISDIR(st.st_mode), entries)) {
        QvaCore::LogSysError("Error getting acl for %s", path.c_str());
        entries.clear();
    }
    std::string ids, names;
    FormatAcl(*this, path, entries, st.st_uid, ids, kAclText, false);
    FormatAcl(*this, path, entries, st.st_uid, names, kAclText, true);
    if (!ids.empty())
        aclIds = ids;
    if (!names.empty())
        aclNames = names;
    if (ids.empty()) {
        char mode[32];
        std::snprintf(mode, sizeof mode, "%#lo", static_cast<unsigned long>(st.st_mode));
        aclIds += mode;
    }
    return true;
}

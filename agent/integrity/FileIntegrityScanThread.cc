#include "agent/integrity/FileIntegrityScanThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "agent/core/AgentServices.h"
#include "agent/integrity/ContentFile.h"
#include "agent/integrity/SqlRecord.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

// The set's monitor flags and the attribute each one asks for, read from the members: a key's sets
// are asked for every key a scan reads.
template <class Set>
struct SFlag {
    std::optional<bool> Set::*member;
    const char* attribute;
};
const SFlag<GFRpc::CSqlPathEntitySet> kDirectoryFlags[] = {
    {&GFRpc::CSqlPathEntitySet::monitorCreated, "created"},
    {&GFRpc::CSqlPathEntitySet::monitorLastModified, "lastModified"},
    {&GFRpc::CSqlPathEntitySet::monitorLastAccessed, "lastAccessed"},
    {&GFRpc::CSqlPathEntitySet::monitorOwner, "owner"},
    {&GFRpc::CSqlPathEntitySet::monitorGroup, "group"},
    {&GFRpc::CSqlPathEntitySet::monitorPermissions, "permissions"},
    {&GFRpc::CSqlPathEntitySet::monitorSymLinkPath, "symLinkPath"},
    {&GFRpc::CSqlPathEntitySet::monitorInodeNumber, "inodeNumber"},
    {&GFRpc::CSqlPathEntitySet::monitorInodeGenerationNumber, "inodeGenerationNumber"},
    {&GFRpc::CSqlPathEntitySet::monitorDeviceNumber, "deviceNumber"}};
const SFlag<GFRpc::CSqlFileEntitySet> kFileFlags[] = {
    {&GFRpc::CSqlFileEntitySet::monitorSize, "size"},
    {&GFRpc::CSqlFileEntitySet::monitorSha1, "sha1"},
    {&GFRpc::CSqlFileEntitySet::monitorSha256, "sha256"},
    {&GFRpc::CSqlFileEntitySet::monitorMd5, "md5"},
    {&GFRpc::CSqlFileEntitySet::monitorBlocksAllocated, "blocksAllocated"},
    {&GFRpc::CSqlFileEntitySet::monitorGrowing, "growing"},
    {&GFRpc::CSqlFileEntitySet::monitorShrinking, "shrinking"}};

int64_t Ns(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool Wants(const std::map<std::string, std::set<int64_t>>& wanted, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (wanted.count(n))
            return true;
    return false;
}

std::string Join(const std::string& dir, const char* name)
{
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// The base of a set that follows no links when it lies above the key (empty: it does not).
std::string BaseAbove(const GFRpc::CSqlPathEntitySet& set, const std::string& key)
{
    const std::string base = set.directorySearchBase.value_or("");
    if (!base.empty() && key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
        (base.back() == '/' || key[base.size()] == '/'))
        return base;
    return {};
}

// Entries of a directory open at `fd` (taken over and closed): the subdirectories (links that lead
// to one included) and everything else.
bool ListDirectory(int fd, std::vector<std::string>* files, std::vector<std::string>& dirs)
{
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir)
            dirs.emplace_back(e->d_name);
        else if (files)
            files->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

struct SFileContext {
    int fd = -1;
    bool stream = false;
    bool atEnd = false;  // a short read reached the size the file had when opened
    int64_t size = 0;
    std::vector<uint8_t>* buffer = nullptr;
    struct stat start {};  // the status the content is recorded with
    // Holes read as zeros and are hashed so, without being read: the data found last begins at
    // dataAt and ends at holeAt (INT64_MAX: no hole known after it).
    bool seekHoles = true;
    int64_t dataAt = 0, holeAt = -1;
    int64_t zeros = 0;    // bytes of holes hashed
    uint64_t startNs = 0;  // when the read began (monotonic)
    uid_t owner = 0;       // whose holes they are
    bool ownerSpent = false;  // the owner's holes of this pass are past their budget
};

// What one file may cost the reader: hashing holes costs as much as reading data, without a disk to
// slow it, so a user's sparse file of terabytes would hold the reader for hours. Past either bound
// the file is left unhashed (its digests empty, never those of a part) and event 8016 says so.
constexpr int64_t kHoleBudget = int64_t(1) << 30;
constexpr uint64_t kReadBudgetNs = 30ull * 1000000000;
// And what the holes of one owner's files may cost in one pass (a scan, or a pass over the changes):
// a user makes a hundred sparse files under the bound of one as easily as one. Past it the user's
// sparse files are not read: each keeps the digests of its record where its status is still the one
// they were read at, and is recorded unhashed (event 8016) where it is not, and left so while its
// status stays: its record's digest rows then hold no value and that status as their internal value,
// so that no later pass, of this run or after a restart, reads it again and reports the digests it
// adds as a change of a file that did not change. Root's files are held only to the bound of each
// file, and files without holes only to their time.
constexpr int64_t kOwnerHoleBudget = int64_t(4) << 30;

// Whether the file has fewer blocks than its size needs: holes a user makes for nothing.
bool Sparse(const struct stat& st)
{
    return st.st_blocks * 512 < st.st_size;
}

// What tells one version of a file from another without reading it.
std::string Stamp(const struct stat& st)
{
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(Ns(st.st_mtim)) + ":" + std::to_string(Ns(st.st_ctim));
}

// Set by the content reader of the thread: the file was left unread for its owner's budget, and the
// status of a user's sparse file it read (or left), as ReadFileData records them.
thread_local bool t_Deferred = false;
thread_local std::string t_Stamp;

uint64_t MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000 + static_cast<uint64_t>(t.tv_nsec);
}

// A file is warned about once a day at most, whatever rescans it, and a few thousand files at most
// are remembered: a user's files cannot fill the event log.
bool FirstWarningToday(const std::string& path)
{
    static std::mutex lock;
    static std::map<std::string, uint64_t> warned;
    const uint64_t now = MonotonicNs(), day = 86400ull * 1000000000;
    std::lock_guard<std::mutex> guard(lock);
    if (warned.size() >= 4096)
        for (auto it = warned.begin(); it != warned.end();)
            it = now - it->second >= day ? warned.erase(it) : std::next(it);
    auto it = warned.find(path);
    if (it != warned.end()) {
        if (now - it->second < day)
            return false;
        it->second = now;
        return true;
    }
    if (warned.size() >= 8192)
        return false;
    warned.emplace(path, now);
    return true;
}

// How the thread's next content read opens its file: through links in its last part or not, and
// the folder (a set's base) below which no link is followed (empty: none).
thread_local bool t_FollowLinks = false;
thread_local const std::string* t_Beneath = nullptr;

// Set by the content reader when the file it read was no longer the one whose status it started from
// (written, cut or replaced while it was read): its digest is of no one version of the file.
thread_local bool t_ChangedWhileRead = false;

bool SameVersion(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads of a file that changes on every pass are given up after this many; the change gives notice
// of its own.
constexpr int kContentReads = 3;

// The status (lstat) ReadFileData already has of the file it hashes on this thread, so that the
// content reader need not ask for it again; null when there is none.
thread_local const struct stat* t_KnownStatus = nullptr;

// Every file a thread hashes is read through the thread's one buffer (the scanner's and the
// read-ahead thread's), allocated on first use.
std::vector<uint8_t>& ReadBuffer()
{
    thread_local std::vector<uint8_t> buffer;
    return buffer;
}
constexpr size_t kReadWindow = 524288;
constexpr size_t kStreamRead = 8192;
constexpr int kStreamWaitMsec = 10000;

bool OnPseudoFileSystem(const std::string& path)
{
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0)
        return false;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

}  // namespace

// ---- directories ----

std::unique_ptr<GFRpc::CSqlEntitySet> CDirectoryIntegrityScanThread::CreateEntitySetObject() const
{
    return std::make_unique<GFRpc::CSqlDirectoryEntitySet>();
}

const CSystemIntegrityKeyMatch& CDirectoryIntegrityScanThread::GetKeyMatcher() const
{
    static const CDirectoryIntegrityKeyMatch matcher;
    return matcher;
}

CIntegrityScanThread::Presence CDirectoryIntegrityScanThread::KeyPresence(const std::string& key) const
{
    // A key is the path, and the name must hold an entity of the scanner's type (a file replaced by a
    // directory is gone as a file); only a name that is certainly gone counts as gone. A link that
    // leads to a directory is no file either: a scan lists it with the directories, whether or not
    // the set enters it. (As a directory a link is gone: the names below it are the set's only
    // through a link it follows, which its own change has scanned again.)
    struct stat st;
    if (lstat(key.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Presence::Gone : Presence::Present;
    if (WantDirectories())
        return S_ISDIR(st.st_mode) ? Presence::Present : Presence::Gone;
    struct stat target;
    const bool toDirectory = S_ISLNK(st.st_mode) && stat(key.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return S_ISDIR(st.st_mode) || toDirectory ? Presence::Gone : Presence::Present;
}

void CDirectoryIntegrityScanThread::ClearEntityAttributeData()
{
    m_Data = SFileData();
    CIntegrityScanThread::ClearEntityAttributeData();
}

void CDirectoryIntegrityScanThread::WantedAttributes(const GFRpc::CSqlEntitySet& set,
                                                     std::vector<std::string>& names) const
{
    const auto& path = static_cast<const GFRpc::CSqlPathEntitySet&>(set);
    for (const auto& flag : kDirectoryFlags)
        if ((path.*flag.member).value_or(false))
            names.push_back(flag.attribute);
}

bool CDirectoryIntegrityScanThread::MatchSet(const GFRpc::CSqlEntitySet& setIn,
                                             const CSystemIntegrityKeyMatch::Blocks& blocks,
                                             const GFRpc::CSqlIntegrityRule& rule, int maxDepth)
{
    const auto& set = static_cast<const GFRpc::CSqlPathEntitySet&>(setIn);
    const bool openForTest = FeaturesRequireFileOpen(blocks);
    QvaCore::LogTrace(GetTraceMask(), "MatchSet(): IntegrityRule {%lld:%s} %sSet {%lld:%s}",
                      static_cast<long long>(rule.integrityRuleId.value_or(0)), rule.name.value_or("").c_str(),
                      GetEntityType().c_str(), static_cast<long long>(set.entitySetId.value_or(0)),
                      set.directory.value_or("").c_str());
    std::string base = set.directorySearchBase.value_or("");
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty())
        return true;
    std::vector<std::pair<dev_t, ino_t>> path;
    const std::string regex = set.directoryRegEx.value_or("");
    if (regex.empty())
        return MatchDir(set, rule, blocks, openForTest, base, base, maxDepth, path);
    QvaCore::CRegex compiled;
    if (!compiled.Compile(regex)) {
        QvaCore::LogError("8050|%d|%s|%s|%s", static_cast<int>(rule.integrityRuleId.value_or(0)),
                          QvaCore::ReplaceBars(rule.name.value_or("")).c_str(),
                          QvaCore::ReplaceBars(rule.identifier.value_or("")).c_str(),
                          QvaCore::ReplaceBars(regex).c_str());
        return false;
    }
    // The wildcard part of the directory may span several components ("/srv/*/logs"): list that many
    // levels below the base and keep the directories the expression takes.
    int levels = 0;
    const std::string dir = set.directory.value_or("");
    for (size_t at = 0; (at = dir.find('/', at)) != std::string::npos; ++at)
        ++levels;
    for (size_t at = 0; (at = base.find('/', at)) != std::string::npos; ++at)
        --levels;
    if (dir.find("**") != std::string::npos || levels < 1)
        levels = 1;
    QvaCore::LogTrace(GetTraceMask(), "Opening base directory %s", base.c_str());
    std::vector<std::string> level = {base}, kept;
    for (int i = 0; i < levels; ++i) {
        std::vector<std::string> next;
        for (const std::string& d : level) {
            std::vector<std::string> subdirs;
            if (!ListDirectory(OpenDirectory(d, set.followLinks.value_or(false), base), nullptr, subdirs))
                continue;
            for (const std::string& name : subdirs) {
                std::string p = Join(d, name.c_str());
                bool match = compiled.Matches(p);
                QvaCore::LogTrace(GetTraceMask(), "Directory '%s' did%s match regex %s", p.c_str(),
                                  match ? "" : " not", regex.c_str());
                if (match)
                    kept.push_back(p);
                else
                    next.push_back(p);
            }
        }
        level.swap(next);
    }
    SortKeys(kept);
    for (const std::string& p : kept) {
        if (!MatchDir(set, rule, blocks, openForTest, p, p, maxDepth, path))
            return false;
    }
    return true;
}

bool CDirectoryIntegrityScanThread::MatchDir(const GFRpc::CSqlEntitySet& set, const GFRpc::CSqlIntegrityRule& rule,
                                             const CSystemIntegrityKeyMatch::Blocks& blocks, bool openForTest,
                                             const std::string& base, const std::string& directory, int depth,
                                             std::vector<std::pair<dev_t, ino_t>>& path)
{
    if (ShouldShutdown())
        return true;
    const bool skipping = CompareCheckpointInfoToEntity(StepMatchEntities, set, directory) >= 0;
    if (m_bOwnTrace)
        QvaCore::LogTrace(GetTraceMask(), "MatchDir(): Depth %lld %sSet {%lld:%s} Skipping=%d Directory=%s",
                          static_cast<long long>(depth), GetEntityType().c_str(),
                          static_cast<long long>(set.entitySetId.value_or(0)),
                          static_cast<const GFRpc::CSqlPathEntitySet&>(set).directory.value_or("").c_str(),
                          skipping ? 1 : 0, directory.c_str());
    // Below the base of a set that follows no links, the folder is opened through none: one a user
    // swapped for a link since it was listed is not entered.
    const auto& paths = static_cast<const GFRpc::CSqlPathEntitySet&>(set);
    const int listed =
        OpenDirectory(directory, paths.followLinks.value_or(false), paths.directorySearchBase.value_or(""));
    struct stat self;
    if (listed < 0 || fstat(listed, &self) != 0) {
        if (listed >= 0)
            close(listed);
        return true;
    }
    // A link back to a directory of the current path would make the walk endless.
    if (std::find(path.begin(), path.end(), std::make_pair(self.st_dev, self.st_ino)) != path.end()) {
        close(listed);
        return true;
    }
    std::vector<std::string> files, subdirs;
    if (!ListDirectory(listed, WantFiles() && !skipping ? &files : nullptr, subdirs))
        return true;
    const auto& matcher = GetKeyMatcher();
    if (!skipping) {
        BeginImmediate();
        for (const std::string& name : files) {
            std::string full = Join(directory, name.c_str());
            int fd = -1;
            if (openForTest) {
                const bool follow = paths.followLinks.value_or(false);
                fd = OpenRegularFile(full, follow, follow ? std::string() : paths.directorySearchBase.value_or("")).fd;
            }
            bool match = matcher.EntityMatches(base, full, fd, blocks);
            if (fd >= 0)
                close(fd);
            if (match) {
                if (m_bOwnTrace)
                    QvaCore::LogTrace(GetTraceMask(), "Including %s", full.c_str());
                InsertEntity(set, rule, full);
            }
        }
        if (WantDirectories()) {
            for (const std::string& name : subdirs) {
                std::string full = Join(directory, name.c_str());
                if (matcher.EntityMatches(base, full, 0, blocks))
                    InsertEntity(set, rule, full);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_SubscanLock);
            m_Subscan.checkpointInfo = std::to_string(set.entitySetId.value_or(0)) + ":" + directory;
        }
        CheckpointChanged();
        CommitIfDue();  // the directory and its checkpoint go in one transaction, with those before it
        ThrottleCpu();
        if (s_ProgressHook)
            s_ProgressHook();
    }
    if (depth > 1 && !subdirs.empty()) {
        SortKeys(subdirs);
        path.emplace_back(self.st_dev, self.st_ino);
        const bool followLinks = static_cast<const GFRpc::CSqlPathEntitySet&>(set).followLinks.value_or(false);
        for (const std::string& name : subdirs) {
            std::string full = Join(directory, name.c_str());
            struct stat st;
            bool enter = followLinks || lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode);
            if (!enter || !ShouldDescend(blocks, base, full))
                continue;
            if (!MatchDir(set, rule, blocks, openForTest, base, full, depth - 1, path)) {
                path.pop_back();
                return false;
            }
        }
        path.pop_back();
    }
    return true;
}

void CDirectoryIntegrityScanThread::FetchCommon(const std::string& key, const AttributesOfInterest& wanted,
                                                bool needStatusForFile, SFileData& data)
{
    if (needStatusForFile || Wants(wanted,
                                   {"created", "lastModified", "lastAccessed", "symLinkPath", "inodeNumber",
                                    "deviceNumber"})) {
        int64_t a = 0, m = 0, c = 0, size = 0;
        data.haveStat = wxGetApp().GetFileTimestamps(key, &a, &m, &c, &size, &data.st);
        if (!data.haveStat)
            data.st = {};
    }
    if (Wants(wanted, {"owner", "group", "permissions"})) {
        const bool ok = data.haveStat ? wxGetApp().FileGetSecurityInfo(key, data.st, data.owner, data.ownerName,
                                                                        data.group, data.groupName, data.permissions,
                                                                        data.permissionsFriendly)
                                      : wxGetApp().FileGetSecurityInfo(key, data.owner, data.ownerName, data.group,
                                                                        data.groupName, data.permissions,
                                                                        data.permissionsFriendly);
        if (!ok) {
            data.owner.clear();
            data.group.clear();
            data.permissions.clear();
        }
    }
    if (wanted.count("symLinkPath") && data.haveStat && S_ISLNK(data.st.st_mode)) {
        char target[1024];
        ssize_t n = readlink(key.c_str(), target, sizeof target);
        if (n < 0)
            QvaCore::LogSysError("readlink(%s)", key.c_str());
        else
            data.linkTarget.assign(target, static_cast<size_t>(n));
    }
}

void CDirectoryIntegrityScanThread::ReadFileData(const std::string& key, const EntityInfoList& list,
                                                 const AttributesOfInterest& wanted, SFileData& data)
{
    // As for a file: a folder reached through a link a user put below the base of a set that follows
    // none is not the set's, and its status is not taken.
    std::string beneath;
    bool follows = false;
    for (const EntityInfo& info : list) {
        const auto& set = static_cast<const GFRpc::CSqlPathEntitySet&>(*info.set);
        follows = follows || set.followLinks.value_or(false);
        if (beneath.empty() && !set.followLinks.value_or(false))
            beneath = BaseAbove(set, key);
    }
    if (!follows && !beneath.empty() && LinkOnTheWay(key, beneath)) {
        QvaCore::LogTrace(GetTraceMask(), "%s lies beyond a symbolic link below %s: not read.", key.c_str(),
                          beneath.c_str());
        return;
    }
    FetchCommon(key, wanted, false, data);
}

CIntegrityScanThread::AttributesOfInterest CDirectoryIntegrityScanThread::Wanted(const EntityInfoList& list) const
{
    AttributesOfInterest wanted;
    for (const EntityInfo& info : list) {
        std::vector<std::string> names;
        WantedAttributes(*info.set, names);
        for (const std::string& n : names)
            wanted[n].insert(info.entity->entityId.value_or(0));
    }
    return wanted;
}

std::unique_ptr<CIntegrityScanThread::SReadAhead> CDirectoryIntegrityScanThread::ReadAhead(const std::string& key,
                                                                                          const EntityInfoList& list)
{
    auto data = std::make_unique<SFileData>();
    data->ahead = true;
    ReadFileData(key, list, Wanted(list), *data);
    return data;
}

void CDirectoryIntegrityScanThread::TakeFileData(const std::string& key, const EntityInfoList& list,
                                                 const AttributesOfInterest& wanted)
{
    auto* ready = dynamic_cast<SFileData*>(m_ReadAhead.get());
    if (ready && !ready->leftToScanner)
        m_Data = std::move(*ready);
    else
        ReadFileData(key, list, wanted, m_Data);
}

bool CDirectoryIntegrityScanThread::GatherAttributes(const std::string& key, EntityInfoList& list)
{
    if (m_bOwnTrace)
        QvaCore::LogTrace(GetTraceMask(), "Gathering attributes for %s '%s' which appears in %llu entity sets",
                          GetEntityType().c_str(), key.c_str(), static_cast<unsigned long long>(list.size()));
    const AttributesOfInterest wanted = Wanted(list);
    ClearEntityAttributeData();
    TakeFileData(key, list, wanted);
    GatherAttributesOfEntity(key, wanted);
    return true;
}

void CDirectoryIntegrityScanThread::RecordAttribute(const std::string&, const std::string& name,
                                                    const std::set<int64_t>& ids)
{
    auto number = [&](int64_t v) {
        if (v != 0)
            WriteAttribute(name, std::to_string(v), {}, ids);
    };
    if (name == "created")
        number(Ns(m_Data.st.st_ctim));
    else if (name == "lastModified")
        number(Ns(m_Data.st.st_mtim));
    else if (name == "lastAccessed")
        number(Ns(m_Data.st.st_atim));
    else if (name == "owner") {
        if (!m_Data.owner.empty())
            WriteAttribute(name, m_Data.owner, m_Data.ownerName, ids);
    } else if (name == "group") {
        if (!m_Data.group.empty())
            WriteAttribute(name, m_Data.group, m_Data.groupName, ids);
    } else if (name == "permissions") {
        if (!m_Data.permissions.empty())
            WriteAttribute(name, m_Data.permissions, m_Data.permissionsFriendly, ids);
    } else if (name == "symLinkPath") {
        if (!m_Data.linkTarget.empty())
            WriteAttribute(name, m_Data.linkTarget, {}, ids);
    } else if (name == "inodeNumber")
        number(static_cast<int64_t>(m_Data.st.st_ino));
    else if (name == "deviceNumber")
        number(static_cast<int64_t>(m_Data.st.st_dev));
}

// ---- files ----

std::unique_ptr<GFRpc::CSqlEntitySet> CFileIntegrityScanThread::CreateEntitySetObject() const
{
    return std::make_unique<GFRpc::CSqlFileEntitySet>();
}

const CSystemIntegrityKeyMatch& CFileIntegrityScanThread::GetKeyMatcher() const
{
    static const CFileIntegrityKeyMatch matcher(
        [](const std::string& path, int fd) { return wxGetApp().FileIsExecutable(path, fd); });
    return matcher;
}

bool CFileIntegrityScanThread::FeaturesRequireFileOpen(const CSystemIntegrityKeyMatch::Blocks& blocks) const
{
    return CFileIntegrityKeyMatch::FeaturesRequireFileOpen(blocks);
}

void CFileIntegrityScanThread::ClearEntityAttributeData()
{
    m_PreviousSize = -1;
    m_CurrentSize = 0;
    CDirectoryIntegrityScanThread::ClearEntityAttributeData();
}

void CFileIntegrityScanThread::WantedAttributes(const GFRpc::CSqlEntitySet& set, std::vector<std::string>& names) const
{
    CDirectoryIntegrityScanThread::WantedAttributes(set, names);
    const auto& file = static_cast<const GFRpc::CSqlFileEntitySet&>(set);
    for (const auto& flag : kFileFlags)
        if ((file.*flag.member).value_or(false))
            names.push_back(flag.attribute);
}

bool CFileIntegrityScanThread::OnThreadStartup()
{
    m_PreviousSizeQuery = m_Db->Prepare(
        "SELECT [value],[internalValue] FROM [EntityAttributes] WHERE [entityId]<?1 AND [entityType]=?2 AND "
        "[keyCanonical]=?3 AND [name] IN ('size','growing','shrinking') AND ([supercededBy]=0 OR [supercededBy] "
        "ISNULL) ORDER BY [name] LIMIT 1;");
    m_SizeReference = m_Db->Prepare("UPDATE [Attributes] SET [internalValue]=?1 WHERE [entityId]=?2 AND [name]=?3;");
    m_StoredContent = m_Db->Prepare(
        "SELECT [name],[value] FROM [EntityAttributes] WHERE [entityId]<?1 AND [entityType]=?2 AND "
        "[keyCanonical]=?3 AND [name] IN ('md5','sha1','sha256') AND [internalValue]=?4 AND ([supercededBy]=0 OR "
        "[supercededBy] ISNULL);");
    m_DropDigests = m_Db->Prepare("DELETE FROM [Attributes] WHERE [entityId]=?1 AND [name] IN ('md5','sha1','sha256');");
    m_CopyDigests = m_Db->Prepare("INSERT INTO [Attributes] ([entityId],[name],[value],[friendlyValue],[internalValue]) "
                                  "SELECT ?1,[name],[value],[friendlyValue],[internalValue] FROM [Attributes] WHERE "
                                  "[entityId]=?2 AND [name] IN ('md5','sha1','sha256');");
    return CDirectoryIntegrityScanThread::OnThreadStartup();
}

void CFileIntegrityScanThread::ReadFileData(const std::string& key, const EntityInfoList& list,
                                            const AttributesOfInterest& wanted, SFileData& data)
{
    bool followMd5 = false, followSha1 = false, followSha256 = false;
    std::string beneath;  // the base of a set that follows no links, above the key
    for (const EntityInfo& info : list) {
        const auto& set = static_cast<const GFRpc::CSqlPathEntitySet&>(*info.set);
        if (!set.followLinks.value_or(false)) {
            if (beneath.empty())
                beneath = BaseAbove(set, key);
            continue;
        }
        const int64_t id = info.entity->entityId.value_or(0);
        auto wants = [&](const char* name) {
            auto it = wanted.find(name);
            return it != wanted.end() && it->second.count(id) > 0;
        };
        followMd5 = followMd5 || wants("md5");
        followSha1 = followSha1 || wants("sha1");
        followSha256 = followSha256 || wants("sha256");
    }
    const bool hashes = Wants(wanted, {"md5", "sha1", "sha256"});
    // A name reached through a link a user put below the base of a set that follows none is not the
    // set's: nothing of what the link leads to is read, not even its status.
    if (!followMd5 && !followSha1 && !followSha256 && !beneath.empty() && LinkOnTheWay(key, beneath)) {
        QvaCore::LogTrace(GetTraceMask(), "%s lies beyond a symbolic link below %s: not read.", key.c_str(),
                          beneath.c_str());
        return;
    }
    // The status and the digests are of one version of the file: one written while it was read is
    // read again from its status on.
    for (int read = 1;; ++read) {
        FetchCommon(key, wanted, hashes || Wants(wanted, {"size", "blocksAllocated", "growing", "shrinking"}), data);
        if (!hashes)
            return;
        // A user's sparse file (or one a followed link leads to) that its record says was left unhashed
        // at the status it still has stays so, unread. Only the scanner's thread reads the records: a
        // helper reading ahead leaves such a file to it.
        if (data.haveStat && (S_ISREG(data.st.st_mode) || S_ISLNK(data.st.st_mode))) {
            struct stat target = data.st;
            const bool follow = followMd5 || followSha1 || followSha256;
            if (S_ISREG(data.st.st_mode) || (follow && stat(key.c_str(), &target) == 0 && S_ISREG(target.st_mode))) {
                if (target.st_uid != 0 && Sparse(target)) {
                    if (data.ahead) {
                        data.leftToScanner = true;
                        return;
                    }
                    const std::string stamp = Stamp(target);
                    if (StoredContent(key, stamp).unhashed) {
                        data.deferred = true;
                        data.stamp = stamp;
                        return;
                    }
                }
            }
        }
        t_ChangedWhileRead = false;
        t_Deferred = false;
        t_Stamp.clear();
        struct SReadMode {
            SReadMode(bool follow, const std::string* beneath, const struct stat* known)
            {
                t_FollowLinks = follow;
                t_Beneath = beneath;
                t_KnownStatus = known;
            }
            ~SReadMode()
            {
                t_FollowLinks = false;
                t_Beneath = nullptr;
                t_KnownStatus = nullptr;
            }
        };
        if (!data.haveStat || !S_ISLNK(data.st.st_mode)) {
            // Not a link when looked at: a link the user puts there meanwhile is not followed, nor
            // one below the base of a set that follows none.
            SReadMode mode(false, beneath.empty() ? nullptr : &beneath, data.haveStat ? &data.st : nullptr);
            HashContent(key, wanted.count("md5") > 0, wanted.count("sha1") > 0, wanted.count("sha256") > 0,
                        data.md5, data.sha1, data.sha256);
        } else if (followMd5 || followSha1 || followSha256) {
            SReadMode mode(true, nullptr, nullptr);
            HashContent(key, followMd5, followSha1, followSha256, data.md5, data.sha1, data.sha256);
        }
        data.deferred = t_Deferred;
        data.stamp = t_Stamp;
        if (!t_ChangedWhileRead || read == kContentReads)
            return;
        QvaCore::LogTrace(GetTraceMask(), "%s changed while it was read: read again", key.c_str());
    }
}

bool CFileIntegrityScanThread::GatherAttributes(const std::string& key, EntityInfoList& list)
{
    const AttributesOfInterest wanted = Wanted(list);
    ClearEntityAttributeData();
    TakeFileData(key, list, wanted);
    m_Kept = SStoredContent();
    if (m_Data.deferred) {
        // Left unread for its owner's budget: unchanged where its status is the one its recorded
        // digests were read (or it was left unhashed) at, else recorded unhashed at this status and
        // said so.
        m_Kept = StoredContent(key, m_Data.stamp);
        if (m_Kept.digests.empty() && FirstWarningToday(key))
            QvaCore::LogWarning("8016|%s|%lld|0|0", QvaCore::ReplaceBars(key).c_str(),
                                static_cast<long long>(m_Data.st.st_size));
    }
    m_Md5 = m_Data.md5;
    m_Sha1 = m_Data.sha1;
    m_Sha256 = m_Data.sha256;
    m_CurrentSize = static_cast<int64_t>(m_Data.st.st_size);
    m_Size = m_CurrentSize;
    if (Wants(wanted, {"growing", "shrinking"}))
        m_PreviousSize = PreviousSize(key);
    GatherAttributesOfEntity(key, wanted);
    return true;
}

int64_t CFileIntegrityScanThread::PreviousSize(const std::string& key)
{
    int64_t previous = -1;
    if (m_ScanKind == 0)
        return previous;
    m_PreviousSizeQuery->Bind(1, m_StartingHighestEntityId);
    m_PreviousSizeQuery->Bind(2, GetEntityType());
    m_PreviousSizeQuery->Bind(3, key);
    if (m_PreviousSizeQuery->Step()) {
        if (!m_PreviousSizeQuery->IsNull(1))
            previous = m_PreviousSizeQuery->GetInt64(1);
        else if (!m_PreviousSizeQuery->IsNull(0))
            previous = m_PreviousSizeQuery->GetInt64(0);
    }
    m_PreviousSizeQuery->Reset();
    m_PreviousSizeQuery->ClearBindings();
    return previous;
}

std::function<void(const std::string&, int64_t)> CFileIntegrityScanThread::s_ContentReadHook;

std::string CFileIntegrityScanThread::FriendlyFileFlags(uint32_t flags)
{
    static const struct {
        uint32_t bit;
        const char* text;
    } kNames[] = {{0x1, "Readonly,"},       {0x2, "Hidden,"},     {0x4, "System,"},       {0x10, "Directory,"},
                  {0x20, "Archived,"},      {0x40, "Device,"},    {0x100, "Temporary,"},  {0x200, "Sparse,"},
                  {0x400, "ReparsePoint,"}, {0x800, "Compressed,"}, {0x1000, "Offline,"}, {0x2000, "NotIndexed,"},
                  {0x4000, "Encrypted"}};
    std::string text;
    for (const auto& n : kNames)
        if (flags & n.bit)
            text += n.text;
    if (!text.empty() && text.back() == ',')
        text.pop_back();
    return text;
}

bool CFileIntegrityScanThread::ProcessExternalEntityAttribute(GFRpc::CSqlEntity& record, const std::set<int64_t>& ids,
                                                              const GFRpc::CEntityAttribute& attribute)
{
    const std::string name = attribute.name.value_or("");
    const std::string internal = attribute.internalValue.value_or("");
    if (name == "growing" || name == "shrinking") {
        const int64_t current = strtoll(internal.c_str(), nullptr, 10);
        const int64_t previous = PreviousSize(record.keyCanonical.value_or(""));
        bool v = previous == -1 || (name == "growing" ? current >= previous : previous >= current);
        WriteAttribute(name, v ? "true" : "false", {}, ids, std::to_string(current));
        return true;
    }
    if (name.rfind("flags", 0) == 0) {
        uint32_t flags = static_cast<uint32_t>(strtoul(attribute.value.value_or("").c_str(), nullptr, 10));
        if (name == "flags")
            flags &= ~uint32_t(0x20 | 0x80);
        WriteAttribute(name, std::to_string(flags), FriendlyFileFlags(flags), ids, internal);
        return true;
    }
    return CIntegrityScanThread::ProcessExternalEntityAttribute(record, ids, attribute);
}

void CFileIntegrityScanThread::RecordAttribute(const std::string& key, const std::string& name,
                                               const std::set<int64_t>& ids)
{
    const std::string size = std::to_string(m_CurrentSize);
    if (name == "size")
        WriteAttribute(name, size, {}, ids);
    else if (name == "md5" || name == "sha1" || name == "sha256") {
        const std::string& digest = name == "md5" ? m_Md5 : name == "sha1" ? m_Sha1 : m_Sha256;
        if (!digest.empty())
            WriteAttribute(name, QvaCore::toHexString(digest), {}, ids, m_Data.stamp);
        else if (auto kept = m_Kept.digests.find(name); kept != m_Kept.digests.end())
            WriteAttribute(name, kept->second, {}, ids, m_Data.stamp);
        else if (m_Data.deferred && !m_Data.stamp.empty())
            WriteAttributeWithoutValue(name, ids, m_Data.stamp);  // left unhashed at this status
    } else if (name == "blocksAllocated") {
        if (m_Data.st.st_blocks != 0)
            WriteAttribute(name, std::to_string(static_cast<int64_t>(m_Data.st.st_blocks)), {}, ids);
    } else if (name == "growing") {
        bool v = m_PreviousSize == -1 || m_CurrentSize >= m_PreviousSize;
        WriteAttribute(name, v ? "true" : "false", {}, ids, size);
    } else if (name == "shrinking") {
        bool v = m_PreviousSize == -1 || m_PreviousSize >= m_CurrentSize;
        WriteAttribute(name, v ? "true" : "false", {}, ids, size);
    } else {
        CDirectoryIntegrityScanThread::RecordAttribute(key, name, ids);
    }
}

void CFileIntegrityScanThread::OnEntityUnchanged(const GFRpc::CSqlEntity& newRecord, const GFRpc::CSqlEntity& oldRecord)
{
    // The record that stays takes the digest rows of a user's sparse file from this pass, for a pass
    // that leaves the file unread: digests read again carry the status they were read at now (a chmod
    // changes it and not them), and a file left unhashed at this status says so (the rows without a
    // value count for nothing in the hashes compared). Rows kept from the store already say it.
    if (!m_Data.stamp.empty() && m_Kept.digests.empty() && !m_Kept.unhashed) {
        m_DropDigests->Bind(1, oldRecord.entityId.value_or(0));
        m_DropDigests->ExecuteUpdate();
        m_DropDigests->Reset();
        m_DropDigests->ClearBindings();
        m_CopyDigests->Bind(1, oldRecord.entityId.value_or(0));
        m_CopyDigests->Bind(2, newRecord.entityId.value_or(0));
        m_CopyDigests->ExecuteUpdate();
        m_CopyDigests->Reset();
        m_CopyDigests->ClearBindings();
    }
    // The old record stays current (the new one is dropped): it carries the size the next scan
    // compares with.
    if (m_PreviousSize == -1 || m_PreviousSize == m_CurrentSize)
        return;
    for (const char* name : {"growing", "shrinking"}) {
        m_SizeReference->Bind(1, std::to_string(m_CurrentSize));
        m_SizeReference->Bind(2, oldRecord.entityId.value_or(0));
        m_SizeReference->Bind(3, name);
        m_SizeReference->ExecuteUpdate();
        m_SizeReference->Reset();
        m_SizeReference->ClearBindings();
    }
}

bool CFileIntegrityScanThread::OnProcessExternalEntities()
{
    QvaCore::LogTrace(GetTraceMask(), "Scan was aborted - deleting previously recorded entities & events and restarting.");
    BeginImmediate();
    const std::string start = std::to_string(m_StartingHighestEntityId);
    int entities = m_Db->ExecuteUpdate("DELETE FROM [Entitys] WHERE [entityId] > " + start + " AND [entityType] = " +
                                       SqlQuoteString(GetEntityType()) + ";");
    int events = m_Db->ExecuteUpdate("DELETE FROM [IntegrityEvents] WHERE [isEntity] NOT NULL AND NOT EXISTS (SELECT "
                                     "* FROM [Entitys] WHERE [Entitys].[entityId] = [IntegrityEvents].[isEntity]);");
    // Records that pointed at what was deleted, or that the aborted pass had marked unseen, are
    // current again; the restart marks its scope afresh.
    m_Db->ExecuteUpdate("UPDATE [Entitys] SET [supercededBy]=NULL WHERE [entityType] = " +
                        SqlQuoteString(GetEntityType()) + " AND ([supercededBy]=0 OR [supercededBy] > " + start +
                        ");");
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        m_Subscan.scanStep = StepResetSupersededBy;
        m_Subscan.checkpointInfo = std::nullopt;
    }
    SaveSubscan();
    CommitPending();
    QvaCore::LogTrace(GetTraceMask(), "Deleted %d entities and %d events. Restarting the scan.", entities, events);
    return true;
}

bool CFileIntegrityScanThread::OnReadContentBegin(const std::string& path, void*& handle)
{
    handle = nullptr;
    struct stat st;
    // A regular file's lstat is its stat; anything else (a link above all) is asked again.
    const bool reused = t_KnownStatus && S_ISREG(t_KnownStatus->st_mode);
    if (reused)
        st = *t_KnownStatus;
    const bool known = reused || (t_FollowLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
    if (known && !S_ISREG(st.st_mode))
        return false;
    // A size of 0 means a stream to wait on only for a file of a real file system. The files of proc
    // and sys report 0 whatever they hold, and reading some of them takes something away (/proc/kmsg
    // consumes the kernel's messages) or blocks: they are hashed as empty, without being opened.
    if (known && st.st_size == 0 && OnPseudoFileSystem(path)) {
        QvaCore::LogTrace(GetTraceMask(), "%s is on a pseudo file system and reports no size: hashed as empty.",
                          path.c_str());
        return true;
    }
    // Whatever the name holds by now: only a regular file is opened, and a link only where followed.
    SOpenedContent opened = OpenRegularFile(path, t_FollowLinks, t_Beneath ? *t_Beneath : std::string());
    if (opened.notRegular) {
        QvaCore::LogTrace(GetTraceMask(), "%s is not a regular file%s: not read.", path.c_str(),
                          t_FollowLinks ? "" : " (links are not followed)");
        return false;
    }
    if (opened.fd < 0) {
        errno = opened.error;
        QvaCore::LogSysError("Unable to open %s", path.c_str());
        return false;
    }
    const int fd = opened.fd;
    struct stat recorded {};
    if (reused)
        recorded = st;
    st = opened.st;
    const struct stat& status = reused ? recorded : st;
    if (st.st_uid != 0 && Sparse(st)) {
        t_Stamp = Stamp(status);
        if (!HolesLeft(st.st_uid)) {
            QvaCore::LogTrace(GetTraceMask(), "%s: its owner's holes are past their budget in this pass: not read.",
                              path.c_str());
            t_Deferred = true;
            close(fd);
            return false;
        }
    }
    auto* context = new SFileContext;
    context->start = status;
    context->owner = st.st_uid;
    context->fd = fd;
    context->size = st.st_size;
    context->stream = st.st_size == 0;
    context->buffer = &ReadBuffer();
    context->startNs = MonotonicNs();
    if (context->buffer->size() < kReadWindow)
        context->buffer->resize(kReadWindow);
    if (!context->stream && context->size > static_cast<int64_t>(kReadWindow))
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle = context;
    return true;
}

bool CFileIntegrityScanThread::OnReadContent(const std::string& path, void* handle, int64_t offset,
                                             const uint8_t*& data, size_t& length)
{
    data = nullptr;
    length = 0;
    auto* context = static_cast<SFileContext*>(handle);
    if (!context || context->atEnd)
        return true;
    // A stop ends the read of any file at the next window; the scan is taken up again at the next start.
    if (ShouldShutdown())
        return false;
    if (MonotonicNs() - context->startNs > kReadBudgetNs || context->zeros > kHoleBudget) {
        // 8016: the file (its path, size, the bytes of holes hashed and the seconds it was read) was
        // left unhashed
        if (FirstWarningToday(path))
            QvaCore::LogWarning("8016|%s|%lld|%lld|%d", QvaCore::ReplaceBars(path).c_str(),
                                static_cast<long long>(context->size), static_cast<long long>(context->zeros),
                                static_cast<int>((MonotonicNs() - context->startNs) / 1000000000));
        return false;
    }
    if (context->ownerSpent) {
        t_Deferred = true;
        return false;
    }
    if (context->stream) {
        pollfd p{context->fd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, kStreamWaitMsec);
        while (r < 0 && errno == EINTR && !ShouldShutdown());
        if (r == 0) {
            QvaCore::LogWarning("Timed out after %d seconds waiting for data on %s", kStreamWaitMsec / 1000,
                                path.c_str());
            return false;
        }
        if (r < 0) {
            QvaCore::LogSysError("poll(%s)", path.c_str());
            return false;
        }
    }
    size_t want = context->stream ? kStreamRead : kReadWindow;
    if (!context->stream && context->seekHoles) {
        if (offset >= context->holeAt) {
            const off_t at = lseek(context->fd, offset, SEEK_DATA);
            if (at >= 0) {
                const off_t hole = lseek(context->fd, at, SEEK_HOLE);
                context->dataAt = at;
                context->holeAt = hole > at ? hole : INT64_MAX;
            } else if (errno == ENXIO) {  // no data from here on: a hole up to the end
                context->dataAt = std::max<int64_t>(offset, context->size);
                context->holeAt = INT64_MAX;
            } else {  // a file system that cannot tell: every byte is read
                context->seekHoles = false;
                context->dataAt = 0;
                context->holeAt = INT64_MAX;
            }
        }
        if (offset < context->dataAt) {
            // zeros, as a read of the hole would give them
            static const std::vector<uint8_t> zeros(kReadWindow, 0);
            length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadWindow), context->dataAt - offset));
            context->zeros += static_cast<int64_t>(length);
            if (context->owner != 0 && !ChargeHoles(context->owner, static_cast<int64_t>(length)))
                context->ownerSpent = true;  // left at the next window
            data = zeros.data();
            return true;
        }
        want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), context->holeAt - offset));
    }
    ssize_t n;
    do
        n = pread(context->fd, context->buffer->data(), want, offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        QvaCore::LogSysError("Reading at offset %lld of file %s", static_cast<long long>(offset), path.c_str());
        return false;
    }
    data = context->buffer->data();
    length = static_cast<size_t>(n);
    if (s_ContentReadHook)
        s_ContentReadHook(path, offset);
    // A short read that reached the size the file had when opened is its end: one read fewer for
    // each small file. One that stops short of it (or a file that grew) is read on to a read of 0.
    if (!context->stream && length < want && offset + n >= context->size)
        context->atEnd = true;
    return true;
}

bool CFileIntegrityScanThread::ChargeHoles(uid_t owner, int64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_HolesLock);
    int64_t& spent = m_HolesByOwner[owner];
    spent += bytes;
    return spent <= kOwnerHoleBudget;
}

bool CFileIntegrityScanThread::HolesLeft(uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_HolesLock);
    auto it = m_HolesByOwner.find(owner);
    return it == m_HolesByOwner.end() || it->second < kOwnerHoleBudget;
}

CFileIntegrityScanThread::SStoredContent CFileIntegrityScanThread::StoredContent(const std::string& key,
                                                                                const std::string& stamp)
{
    SStoredContent stored;
    if (stamp.empty())
        return stored;
    m_StoredContent->Bind(1, m_StartingHighestEntityId);
    m_StoredContent->Bind(2, GetEntityType());
    m_StoredContent->Bind(3, key);
    m_StoredContent->Bind(4, stamp);
    while (m_StoredContent->Step()) {
        if (m_StoredContent->IsNull(1))
            stored.unhashed = true;
        else
            stored.digests.emplace(m_StoredContent->GetText(0), m_StoredContent->GetText(1));
    }
    m_StoredContent->Reset();
    m_StoredContent->ClearBindings();
    return stored;
}

bool CFileIntegrityScanThread::OnReadContentEnd(const std::string&, void* handle)
{
    auto* context = static_cast<SFileContext*>(handle);
    if (context) {
        struct stat end {};
        if (context->fd >= 0 && fstat(context->fd, &end) == 0 && !SameVersion(context->start, end))
            t_ChangedWhileRead = true;
        if (context->fd >= 0)
            close(context->fd);
        delete context;
    }
    return true;
}

}  // namespace GFAgent

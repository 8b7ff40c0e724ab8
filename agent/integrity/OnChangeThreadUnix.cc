// The Linux on-change thread: fanotify marks on the directories at and below the on-change search
// bases, so that file work elsewhere on the same file systems costs nothing. A directory created below
// a base is marked when its creation is read and walked once for what came into it before. Past a
// limit of directory marks the file systems that hold the bases are marked whole instead. Each event's
// pid names the process, and through it the user, that made the change. A mount gives no event: the
// mount table is watched, and a file system mounted or taken away at, below or above a base has its
// place marked and the sets scanned again. The table also names the layers of an overlay mounted at a
// watched place: a change in a layer that lies in a watched place is also one where the overlay shows it.
//
// Events name a directory by its handle. Each marked directory's handle is kept with the watched
// places it was marked at (and follows its renames), and a place is checked against the handle of what
// lies there before it is used: the handles of an overlay's folders cannot be opened, a folder bound
// over a watched one lies elsewhere too (opening its handle names it there), and a base that is a
// symbolic link (/bin) is watched at its target, under the base's name.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/core/AgentServices.h"
#include "agent/integrity/FanotifyEvents.h"
#include "agent/integrity/OnChangeThread.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

const char* const kTrace = "SysI-OnChange";

class CSystemIntegrityOnChangeThreadUnix : public CSystemIntegrityOnChangeThread {
public:
    CSystemIntegrityOnChangeThreadUnix(CSystemIntegrityThread* owner, int quietTimeMs, int maximumAgeMs)
        : CSystemIntegrityOnChangeThread(owner, quietTimeMs, maximumAgeMs)
    {
    }
    ~CSystemIntegrityOnChangeThreadUnix() override { StopMonitoring(); }

protected:
    void StartMonitoring() override;
    void StopMonitoring() override;
    void OnMainLoopSleep(unsigned ms) override;
    void ReadPendingEvents() override
    {
        if (m_Fd >= 0 && !s_HoldMonitor.load())
            ReadEvents();
    }

private:
    // A directory seen in events: its paths (the watched places it is at; more than one where a folder
    // is bound at another watched place), and where it lies against the search bases (the widest of
    // its places), so that the events of unrelated directories are dismissed without building their
    // paths.
    enum EScope : uint8_t { ScopeOutside, ScopeParentOfBase, ScopeInside };
    struct SDirectory {
        std::vector<std::string> paths;
        EScope scope;
        bool aboveTarget;  // a folder above the place a followed link leads to
        // Places that lead back to a folder above them (a link back, a folder bound below itself): a
        // scan lists such a name but enters it not, so it names the directory itself and none of its
        // entries.
        std::vector<std::string> looped;
    };

    // Reads what the queue holds; true when it was emptied.
    bool ReadEvents();
    void HandleEvent(const SFanotifyEvent& event);
    void HandleRename(const SFanotifyEvent& event, bool isDir, const std::function<void()>& process,
                      const std::string& type, const std::string& user, const std::string& dir,
                      const std::string& name);
    // A rename seen at these places (a folder at several watched places, or what shows through an
    // overlay): the old names settled as gone, the new ones as made, the folders' marks moved.
    void RenamedAtPlaces(const std::vector<std::string>& from, const std::vector<std::string>& to, bool isDir,
                         const std::string& type, const std::string& user, const std::string& dir,
                         const std::string& name);
    // The cached directory of a directory-and-name record; null when it is gone or unknown. Valid until
    // the next look-up.
    const SDirectory* Directory(const SFanotifyName& entry);
    // The paths of a directory-and-name record; empty when the directory is gone or unknown.
    std::vector<std::string> Resolve(const SFanotifyName& entry);
    static std::vector<std::string> PathsOf(const SDirectory& directory, const SFanotifyName& entry);
    static std::string PathOf(const std::string& directory, const SFanotifyName& entry);
    EScope ScopeOf(const std::string& directory) const;
    bool IsBase(const std::string& path) const;
    // Whether the walk down from the base to the folder (itself included) meets a folder twice: a
    // link back to a folder of its own path, a folder bound below itself. The scans enter no such
    // folder (nor does find -L), so no name below it is one of the sets'; where a place or a layer's
    // view is such a name, a change there is named at the folder's other places only. False where a
    // folder on the way cannot be looked at (gone meanwhile: the change is settled against the name).
    bool LeadsBack(const std::string& folder) const;
    // Whether a scan lists the name: the walk down to the folder it lies in meets no folder twice.
    bool Listed(const std::string& name) const;
    // Whether the path lies below the base of a set that follows symbolic links to directories; whether
    // it is followed where it is such a link (a base, or below such a base).
    bool FollowsLinks(const std::string& path) const;
    bool Follows(const std::string& path) const { return IsBase(path) || FollowsLinks(path); }
    // The search bases of the on-change File and Directory sets, sorted, each once.
    std::vector<std::string> Bases() const;

    // The key events give the directory open at fd on the file system fsid (its entry in m_Places), or
    // empty.
    static std::string HandleKeyOf(int fd, const std::string& fsid);
    void AddPlace(const std::string& key, const std::string& path);
    // The places of the handle that still hold it; those that do not are forgotten.
    std::vector<std::string> CheckedPlaces(const std::string& key);
    // The places at or below `from` are at `to` now (a directory renamed within the bases).
    void MovePlaces(const std::string& from, const std::string& to);
    // The places at or below `root` are watched no longer, or hold something else now.
    void DropPlaces(const std::string& root);
    // Every place taken again from the file system, walking the bases as they are now (a directory
    // named by a handle no place holds: its place changed in a way the monitor did not follow).
    void RebuildPlaces();
    // The path of a directory handle opened on its file system; empty when gone or not to be opened.
    std::string OpenedPath(const SFanotifyName& entry);
    // A descriptor (O_PATH) on the object of a handle, or -1.
    int OpenHandle(const SFanotifyName& entry);
    // Whether a file written under these names may live on under a name that has no change of its
    // own recorded: the kernel names only the link written through, and by the time the change is
    // applied that name may be gone or hold another file, while the file lives on under others.
    bool LivesElsewhere(const SFanotifyName& object, const std::vector<std::string>& paths);
    void ProcessOf(int32_t pid, std::string& user, std::string& dir, std::string& name);

    // A folder on a file system, for opening its handles, registered on first sight. No descriptor is
    // kept open on it: that would keep the file system from being unmounted.
    void RegisterFileSystem(const std::string& fsid, const std::string& path);
    // A descriptor on the folder at path when it is still on the file system fsid, or -1 (not O_PATH:
    // open_by_handle_at refuses those).
    static int OpenOn(const std::string& path, const std::string& fsid);
    // Marks the directory and every directory below it; with `report` every entry found below it is
    // reported as created by the process named. False when the marks went past their limit and the
    // file systems are marked whole now.
    struct SProcess {
        std::string user, dir, name;
    };
    bool MarkTree(const std::string& root, const SProcess* report, bool placesOnly = false);
    // A directory met in a walk: its device and inode, and the index of the one it was found in.
    struct SNode {
        dev_t dev;
        ino_t ino;
        int parent;
    };
    // The folders from the base of the path down to its parent, added to nodes each below the one
    // before; the index of the last, or -1.
    int AncestorsOf(const std::string& path, std::vector<SNode>& nodes) const;
    // A name below a base that follows links was made, removed or renamed: a symbolic link to a
    // directory there is watched as the directory, one gone is watched no longer, and the sets are
    // scanned again for the files below it.
    void LinkChanged(const std::string& path, const std::string& user, const std::string& dir,
                     const std::string& name);
    // Where a followed link leads (its target's real path, or where it would lie while it is missing)
    // is watched: each folder above it outside the bases is marked for its entries' making, removal and
    // renaming, so that a target removed and made again, or swapped, is seen at its own place.
    void WatchLinkTarget(const std::string& link, bool placesOnly);
    static std::string TargetOf(const std::string& link);
    // An entry was made, removed or renamed: the links whose targets lie at or below it are watched
    // anew.
    void TargetsChanged(const SFanotifyEvent& event);
    // The folder a followed link led to was renamed or removed: the links it was watched at are
    // watched anew (and the sets scanned again), wherever the change was made.
    void TargetLeft(const SFanotifyEvent& event);
    // LinkChanged for each of the links (each once), by the process, for the reason given.
    void LinksChanged(std::vector<std::string> links, int32_t pid, const char* why);
    // The user and program of the process, named once per buffer.
    const SProcess& ProcessNamed(int32_t pid);
    // Marks a folder for its entries' making, removal and renaming (the parent of a base, a folder
    // above a link's target) and keeps its place; false where it could not be opened or marked, and its
    // device and inode in `st` where it was.
    bool MarkEntriesOf(const std::string& dir, bool placeOnly, struct stat* st = nullptr);
    // Marks the parent of a base, for the base's own creation, deletion and renaming.
    void MarkParentOf(const std::string& base, bool placeOnly = false);
    // A base that was made, removed or replaced (a symbolic link pointed elsewhere): marked as it is now
    // and the sets scanned again.
    void BaseReplaced(const std::string& base);
    // Takes the marks off a directory moved out of every base and the directories below it.
    void UnmarkTree(const std::string& root);
    // Marks whole the file systems that hold the search bases; false when one refused.
    bool MarkFileSystems();
    void FallBackToFileSystemMarks(const char* reason);
    // The mount points at, below or above a base, each with its mount id, from the mount table; one
    // where a base or a link followed below one leads is named as at the watched name.
    std::vector<std::string> RelevantMounts();
    // The bases a file system mounted at point would hide.
    std::vector<std::string> BasesBelow(const std::string& point) const;
    // Called when the mount table may have changed: a change where the bases lie is handled as lost
    // notices for them.
    void CheckMounts();

    int m_MountInfo = -1;  // the mount table, which signals a change with POLLPRI
    // The files written in the buffer of notices being read, and the names files were given in it
    // (made or renamed to, by the object's handle). Once the buffer is read, a written file that
    // lives on under a name none of these is has its sets scanned again.
    struct SWritten {
        SFanotifyName object;
        std::vector<std::string> paths;
        std::string type, user, dir, name;
    };
    std::unordered_map<std::string, SWritten> m_Written;  // by the handle and the first name, each once
    std::unordered_map<std::string, std::vector<std::string>> m_NamedInBuffer;
    std::vector<std::string> m_Mounts;
    // Each layer of an overlay mounted at a watched place that lies in a watched place itself, with the
    // overlay's place: a change made in the layer at its own place shows through the overlay (for what
    // the upper layer does not hide), which gives no notice of it.
    std::vector<std::pair<std::string, std::string>> m_OverlayLayers;
    // The places where these paths show through an overlay one of whose layers holds them, those not
    // among the paths yet.
    std::vector<std::string> OverlayViews(const std::vector<std::string>& paths) const;
    // The event's paths with what shows of them through such overlays (a removal: the sets scanned again).
    void AddOverlayViews(const SFanotifyEvent& event, std::vector<std::string>& paths);

    int m_Fd = -1;
    bool m_bFileSystemMarks = false;
    int m_MarkLimit = kFanotifyMarkLimit;
    int m_DirectoryMarks = 0;
    bool m_bRefused = false;  // a file system refused its marks
    std::vector<std::pair<std::string, std::string>> m_FileSystems;  // file system id -> a folder on it
    std::unordered_map<std::string, SDirectory> m_Directories;
    std::unordered_map<std::string, std::vector<std::string>> m_Places;  // handle key -> watched places
    // The symbolic links to directories below the bases that are watched as the directories they lead to.
    std::set<std::string> m_Links;
    // Each followed link below a base that follows links (one that leads nowhere too) -> where it leads;
    // the folders above those places that are marked for their entries, each with the device and inode
    // of the folder marked there: one removed or renamed away and another made at its name is marked
    // anew.
    std::map<std::string, std::string> m_LinkTargets;
    std::map<std::string, std::pair<dev_t, ino_t>> m_TargetAncestors;
    // Handles no place held after the places were taken again: not looked for again until they are.
    std::unordered_set<std::string> m_Unplaced;
    bool m_bRebuiltThisRound = false;  // the places were taken again since the queue was last read
    pid_t m_OwnPid = getpid();
    std::vector<uint8_t> m_Buffer = std::vector<uint8_t>(64 * 1024);
    // The processes named in the buffer being worked through: pid -> user and program.
    std::unordered_map<int32_t, SProcess> m_Processes;
};

// Calls `each` with the path of every entry of the open directory (its descriptor is taken), whether it
// is a directory and whether it is a symbolic link (which is not followed).
template <class Each>
void ForEachEntry(int fd, const std::string& dir, Each each)
{
    DIR* stream = fdopendir(fd);
    if (!stream) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool isDir = entry->d_type == DT_DIR, isLink = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            const bool known = fstatat(dirfd(stream), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            isDir = known && S_ISDIR(st.st_mode);
            isLink = known && S_ISLNK(st.st_mode);
        }
        each(dir == "/" ? "/" + std::string(name) : dir + "/" + name, isDir, isLink);
    }
    closedir(stream);
}

// Whether path is root or lies below it.
bool AtOrBelow(const std::string& path, const std::string& root)
{
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

// The path at or below `from` taken to the same place below `to`.
std::string Rebased(const std::string& path, const std::string& from, const std::string& to)
{
    const std::string rest = from == "/" ? (path == "/" ? std::string() : path) : path.substr(from.size());
    return rest.empty() ? to : to == "/" ? rest : to + rest;
}

// A field of the mount table as it was given: octal escapes (\040 for a blank) taken back.
std::string UnescapedMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The layers an overlay's options name, lower ("lowerdir=a:b" or "lowerdir+=a" each) and upper; a
// layer given by a relative path is left out (it was relative to the mounter's folder).
std::vector<std::string> OverlayLayers(const std::string& options)
{
    std::vector<std::string> out;
    auto add = [&out](const std::string& list, bool several) {
        for (size_t i = 0; i <= list.size();) {
            size_t colon = several ? list.find(':', i) : std::string::npos;
            if (colon == std::string::npos)
                colon = list.size();
            std::string layer = UnescapedMountField(list.substr(i, colon - i));
            if (!layer.empty() && layer[0] == '/') {
                while (layer.size() > 1 && layer.back() == '/')
                    layer.pop_back();
                out.push_back(std::move(layer));
            }
            i = colon + 1;
        }
    };
    for (size_t i = 0; i < options.size();) {
        size_t comma = options.find(',', i);
        if (comma == std::string::npos)
            comma = options.size();
        const std::string option = options.substr(i, comma - i);
        if (option.compare(0, 9, "lowerdir=") == 0)
            add(option.substr(9), true);
        else if (option.compare(0, 10, "lowerdir+=") == 0)
            add(option.substr(10), false);
        else if (option.compare(0, 9, "upperdir=") == 0)
            add(option.substr(9), false);
        i = comma + 1;
    }
    return out;
}

std::string FsidBytes(const struct statfs& fs)
{
    return std::string(reinterpret_cast<const char*>(&fs.f_fsid), sizeof fs.f_fsid);
}

void CSystemIntegrityOnChangeThreadUnix::StartMonitoring()
{
    const std::vector<std::string> bases = Bases();
    m_Directories.clear();  // their scopes were taken against other bases
    m_Places.clear();
    m_Links.clear();
    m_LinkTargets.clear();
    m_TargetAncestors.clear();
    m_Unplaced.clear();
    s_FileSystemMarks = false;
    if (bases.empty())
        return;
    m_Fd = fanotify_init(kFanotifyInitFlags, O_RDONLY | O_LARGEFILE);
    if (m_Fd < 0) {
        QvaCore::LogWarning("File changes are not watched (fanotify: %s); on-change sets are left to the periodic "
                            "on-change scans.",
                            strerror(errno));
        return;
    }
    m_MarkLimit = s_MarkLimit.load() > 0 ? s_MarkLimit.load() : kFanotifyMarkLimit;
    m_DirectoryMarks = 0;
    m_bFileSystemMarks = false;
    m_bRefused = false;
    bool all = true;
    for (const std::string& base : bases) {
        struct stat st {};
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            all = false;  // a base that does not exist yet: left to the periodic scans
            continue;
        }
        MarkParentOf(base);
        if (!MarkTree(base, nullptr))
            break;  // the file systems are marked whole now
        QvaCore::LogTrace(kTrace, "Watching %s and the directories below it", base.c_str());
    }
    if (!m_bFileSystemMarks)
        m_bWatchingFiles = all && !m_bRefused;
    m_MountInfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    m_Mounts = RelevantMounts();
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::RelevantMounts()
{
    std::vector<std::string> out;
    if (m_MountInfo < 0 || lseek(m_MountInfo, 0, SEEK_SET) != 0)
        return out;
    std::string table;
    char buffer[65536];
    ssize_t n;
    while ((n = read(m_MountInfo, buffer, sizeof buffer)) > 0)
        table.append(buffer, static_cast<size_t>(n));
    // Where a base, or a link followed below one, leads elsewhere (/bin to /usr/bin), a mount at, below
    // or above the place it leads to is one at its watched name.
    std::vector<std::pair<std::string, std::string>> aliases;  // watched name, the place it leads to
    std::vector<std::string> named = Bases();
    named.insert(named.end(), m_Links.begin(), m_Links.end());
    for (const std::string& name : named)
        if (char* real = realpath(name.c_str(), nullptr)) {
            if (name != real)
                aliases.emplace_back(name, real);
            free(real);
        }
    std::vector<std::pair<std::string, std::string>> layers;  // for m_OverlayLayers
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the id, then the point
        // (octal escapes for blanks), fifth; after the dash the type, the source and the file system's
        // options
        std::vector<std::string> fields;
        for (size_t i = at; i < end && fields.size() < 5;) {
            size_t space = table.find(' ', i);
            if (space == std::string::npos || space > end)
                space = end;
            fields.push_back(table.substr(i, space - i));
            i = space + 1;
        }
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        if (fields.size() < 5)
            continue;
        const std::string point = UnescapedMountField(fields[4]);
        const size_t first = out.size();
        if (IsBelowSearchBase(point) || !BasesBelow(point).empty())
            out.push_back(fields[0] + " " + point);
        for (const auto& [name, real] : aliases)
            if (AtOrBelow(point, real))
                out.push_back(fields[0] + " " + Rebased(point, real, name));
            else if (AtOrBelow(real, point))
                out.push_back(fields[0] + " " + name);
        const size_t dash = line.find(" - ");
        if (out.size() == first || dash == std::string::npos || line.compare(dash + 3, 8, "overlay ") != 0)
            continue;
        // an overlay at a watched place: its layers that lie in watched places themselves
        const size_t options = line.find(' ', line.find(' ', dash + 3) + 1);
        if (options == std::string::npos)
            continue;
        for (const std::string& layer : OverlayLayers(line.substr(options + 1))) {
            if (!IsBelowSearchBase(layer))
                continue;
            for (size_t i = first; i < out.size(); ++i)
                layers.emplace_back(layer, out[i].substr(out[i].find(' ') + 1));
        }
    }
    std::sort(layers.begin(), layers.end());
    layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
    m_OverlayLayers = std::move(layers);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::OverlayViews(const std::vector<std::string>& paths) const
{
    std::vector<std::string> out;
    for (const std::string& path : paths)
        for (const auto& [layer, point] : m_OverlayLayers) {
            if (!AtOrBelow(path, layer))
                continue;
            std::string view = Rebased(path, layer, point);
            if (Listed(view) && std::find(paths.begin(), paths.end(), view) == paths.end() &&
                std::find(out.begin(), out.end(), view) == out.end())
                out.push_back(std::move(view));
        }
    return out;
}

void CSystemIntegrityOnChangeThreadUnix::AddOverlayViews(const SFanotifyEvent& event, std::vector<std::string>& paths)
{
    std::vector<std::string> views = OverlayViews(paths);
    if (views.empty())
        return;
    // A name made or written in a layer opens through the overlay as it is now. One removed there may
    // still open through the overlay, which lists it no more: the sets are scanned again, as the scan
    // lists folders.
    if (event.mask & FAN_DELETE) {
        QvaCore::LogTrace(kTrace, "A removal in a layer of an overlay at a watched place");
        OnAllBasesChanged();
        return;
    }
    std::move(views.begin(), views.end(), std::back_inserter(paths));
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::BasesBelow(const std::string& point) const
{
    std::vector<std::string> out;
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets)
            if (point == "/" || set.base.compare(0, point.size() + 1, point + "/") == 0)
                out.push_back(set.base);
    return out;
}

void CSystemIntegrityOnChangeThreadUnix::CheckMounts()
{
    if (m_MountInfo < 0)
        return;
    struct pollfd p {m_MountInfo, POLLPRI, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR)))
        return;
    std::vector<std::string> now = RelevantMounts();
    if (now == m_Mounts)
        return;
    std::vector<std::string> changed;
    std::set_symmetric_difference(now.begin(), now.end(), m_Mounts.begin(), m_Mounts.end(),
                                  std::back_inserter(changed));
    m_Mounts = std::move(now);
    QvaCore::LogInfo("The file systems mounted where the on-change sets lie changed; they are scanned again.");
    m_Directories.clear();
    // What is at a changed mount point now (the mounted file system's root, or the folder it hid)
    // has no marks yet, nor has a base below a point.
    std::vector<std::string> roots;
    for (const std::string& entry : changed) {
        const std::string point = entry.substr(entry.find(' ') + 1);
        if (IsBelowSearchBase(point))
            roots.push_back(point);
        for (std::string& base : BasesBelow(point))
            roots.push_back(std::move(base));
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    m_Unplaced.clear();
    for (const std::string& root : roots) {
        DropPlaces(root);  // what lay there is hidden now, or gone
        if (IsBase(root))
            MarkParentOf(root);
        // A followed link named so (a file system mounted at, below or above where it leads): where it
        // leads is watched again, as the walk below watches the links it meets but not the one it
        // starts at; else a change at its own place would go unnoticed from now on.
        struct stat st {};
        if (!IsBase(root) && FollowsLinks(root) && lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            WatchLinkTarget(root, false);
        if (m_bFileSystemMarks) {
            int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct statfs fs {};
            if (fanotify_mark(m_Fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, fd, nullptr) == 0 &&
                fstatfs(fd, &fs) == 0)
                RegisterFileSystem(FsidBytes(fs), root);
            close(fd);
        } else if (!MarkTree(root, nullptr)) {
            break;  // the file systems are marked whole now
        }
    }
    OnAllBasesChanged();
}

bool CSystemIntegrityOnChangeThreadUnix::MarkFileSystems()
{
    bool all = true;
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets) {
            int fd = open(set.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                all = false;
                continue;
            }
            if (fanotify_mark(m_Fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, fd, nullptr) != 0) {
                QvaCore::LogWarning("The file system of %s refuses change notifications (%s); its on-change sets "
                                    "are left to the periodic on-change scans.",
                                    set.base.c_str(), strerror(errno));
                all = false;
            } else {
                QvaCore::LogTrace(kTrace, "Watching the file system of %s", set.base.c_str());
            }
            struct statfs fs {};
            if (fstatfs(fd, &fs) == 0)
                RegisterFileSystem(FsidBytes(fs), set.base);
            close(fd);
        }
    return all;
}

void CSystemIntegrityOnChangeThreadUnix::FallBackToFileSystemMarks(const char* reason)
{
    QvaCore::LogTrace(kTrace, "Directory marks: %d, limit %d (%s)", m_DirectoryMarks, m_MarkLimit, reason);
    QvaCore::LogWarning("The on-change search bases hold more directories than can be watched one by one (%s); the "
                        "file systems that hold them are watched whole instead.",
                        reason);
    fanotify_mark(m_Fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);  // every directory mark
    m_DirectoryMarks = 0;
    m_bFileSystemMarks = true;
    s_FileSystemMarks = true;
    m_Directories.clear();
    m_bWatchingFiles = MarkFileSystems();
}

void CSystemIntegrityOnChangeThreadUnix::RegisterFileSystem(const std::string& fsid, const std::string& path)
{
    for (auto& m : m_FileSystems)
        if (m.first == fsid) {
            // the id of a file system taken away may be given to the next one mounted elsewhere
            int fd = OpenOn(m.second, fsid);
            if (fd >= 0)
                close(fd);
            else
                m.second = path;
            return;
        }
    m_FileSystems.emplace_back(fsid, path);
}

int CSystemIntegrityOnChangeThreadUnix::OpenOn(const std::string& path, const std::string& fsid)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs fs {};
    if (fd >= 0 && (fstatfs(fd, &fs) != 0 || FsidBytes(fs) != fsid)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool CSystemIntegrityOnChangeThreadUnix::MarkTree(const std::string& root, const SProcess* report, bool placesOnly)
{
    if (m_bFileSystemMarks)
        return false;
    // Each directory with the one it was found in: a symbolic link is entered, as the scans enter it,
    // unless it leads back to a directory of its own path (the walk would not end). A base is followed
    // where it is a link, and so are the links below the base of a set that follows links.
    struct SPending {
        std::string path;
        int parent;
        bool follow, link;
    };
    std::vector<SNode> nodes;
    std::vector<SPending> pending;
    const bool rootFollowed = Follows(root);
    int parent = -1;
    struct stat own {};
    if (!IsBase(root))  // a folder made, moved or mounted below a base: not one above it again
        parent = AncestorsOf(root, nodes);
    pending.push_back({root, parent, rootFollowed, rootFollowed && lstat(root.c_str(), &own) == 0 && S_ISLNK(own.st_mode)});
    std::string lastFsid;
    while (!pending.empty()) {
        const SPending item = std::move(pending.back());
        pending.pop_back();
        const std::string& dir = item.path;
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | (item.follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
        if (fd < 0)
            continue;  // gone meanwhile
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            continue;
        }
        bool loop = false;
        for (int at = item.parent; at >= 0 && !loop; at = nodes[static_cast<size_t>(at)].parent)
            loop = nodes[static_cast<size_t>(at)].dev == st.st_dev && nodes[static_cast<size_t>(at)].ino == st.st_ino;
        if (loop) {
            close(fd);
            continue;
        }
        const int self = static_cast<int>(nodes.size());
        nodes.push_back({st.st_dev, st.st_ino, item.parent});
        struct statfs fs {};
        std::string fsid;
        if (fstatfs(fd, &fs) == 0) {
            fsid = FsidBytes(fs);
            if (fsid != lastFsid)
                RegisterFileSystem(fsid, dir);
            lastFsid = fsid;
        }
        if (!placesOnly) {
            if (m_DirectoryMarks >= m_MarkLimit) {
                close(fd);
                FallBackToFileSystemMarks(("more than " + std::to_string(m_MarkLimit) + " directories").c_str());
                return false;
            }
            // The folder a followed link leads to also tells its own renaming and removal: the link
            // then leads elsewhere, or nowhere, whichever folder above it the change was made in.
            const uint64_t mask =
                kFanotifyDirectoryMask | (item.link && !IsBase(dir) ? FAN_MOVE_SELF | FAN_DELETE_SELF : 0);
            if (fanotify_mark(m_Fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, fd, nullptr) != 0) {
                const int error = errno;
                close(fd);
                if (error == ENOSPC) {  // the kernel's limit of marks per user
                    FallBackToFileSystemMarks(strerror(error));
                    return false;
                }
                if (error != ENOENT && !m_bRefused) {
                    QvaCore::LogWarning("The file system of %s refuses change notifications (%s); its on-change "
                                        "sets are left to the periodic on-change scans.",
                                        dir.c_str(), strerror(error));
                    m_bRefused = true;
                    m_bWatchingFiles = false;
                }
                continue;
            }
            ++m_DirectoryMarks;
        }
        AddPlace(HandleKeyOf(fd, fsid), dir);
        if (item.link && !IsBase(dir))
            m_Links.insert(dir);
        ForEachEntry(fd, dir, [&](std::string&& path, bool isDir, bool isLink) {
            if (report)
                OnEntityChanged(isDir ? "Directory" : "File", path, 1, 0, report->user, report->dir, report->name);
            struct stat target {};
            if (isDir) {
                pending.push_back({std::move(path), self, false, false});
            } else if (isLink && FollowsLinks(path)) {
                WatchLinkTarget(path, placesOnly);
                if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                    pending.push_back({std::move(path), self, true, true});
            }
        });
    }
    return true;
}

int CSystemIntegrityOnChangeThreadUnix::AncestorsOf(const std::string& path, std::vector<SNode>& nodes) const
{
    std::string base;
    for (const std::string& b : Bases())
        if (AtOrBelow(path, b) && path != b && b.size() >= base.size())
            base = b;
    if (base.empty())
        return -1;
    // the base, then each folder between it and the path
    int parent = -1;
    for (size_t end = base.size(); end < path.size(); end = path.find('/', end + 1)) {
        struct stat st {};
        if (stat(path.substr(0, end).c_str(), &st) != 0)
            break;
        nodes.push_back({st.st_dev, st.st_ino, parent});
        parent = static_cast<int>(nodes.size()) - 1;
    }
    return parent;
}

void CSystemIntegrityOnChangeThreadUnix::UnmarkTree(const std::string& root)
{
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // a directory still watched at another place (bound there) keeps its mark
        struct statfs fs {};
        const bool placed = fstatfs(fd, &fs) == 0 && m_Places.count(HandleKeyOf(fd, FsidBytes(fs)));
        if (!placed) {
            if (fanotify_mark(m_Fd, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kFanotifyDirectoryMask, fd, nullptr) != 0) {
                close(fd);  // not marked: neither are the directories below it
                continue;
            }
            m_DirectoryMarks = std::max(0, m_DirectoryMarks - 1);
        }
        ForEachEntry(fd, dir, [&](std::string&& path, bool isDir, bool) {
            if (isDir)
                pending.push_back(std::move(path));
        });
    }
}

void CSystemIntegrityOnChangeThreadUnix::StopMonitoring()
{
    m_bWatchingFiles = false;
    if (m_MountInfo >= 0)
        close(m_MountInfo);
    m_MountInfo = -1;
    m_Mounts.clear();
    m_OverlayLayers.clear();
    m_FileSystems.clear();
    if (m_Fd >= 0)
        close(m_Fd);
    m_Fd = -1;
    m_Directories.clear();
    m_Places.clear();
    m_Links.clear();
    m_LinkTargets.clear();
    m_TargetAncestors.clear();
    m_Unplaced.clear();
}

void CSystemIntegrityOnChangeThreadUnix::OnMainLoopSleep(unsigned ms)
{
    if (m_Fd < 0) {
        TestDestroy(ms);
        return;
    }
    const uint32_t start = QvaCore::SystemTickCount();
    while (true) {
        const uint32_t elapsed = QvaCore::SystemTickCount() - start;
        if (elapsed >= ms || TestDestroy(0))
            return;
        const int slice = static_cast<int>(std::min<uint32_t>(ms - elapsed, 100));
        if (s_HoldMonitor.load()) {
            TestDestroy(std::min(slice, 10));
            continue;
        }
        // The queue is read at intervals rather than on every event: nobody waits on it, so the
        // processes that make changes never wake this thread, and repeated writes to one file merge
        // in the kernel's queue into one event. Changes are reported after the quiet time anyway.
        CheckMounts();
        if (ReadEvents())
            TestDestroy(std::min(slice, kFanotifyReadIntervalMs));
    }
}

bool CSystemIntegrityOnChangeThreadUnix::ReadEvents()
{
    m_bRebuiltThisRound = false;
    for (int round = 0; round < 64 && !s_HoldMonitor.load(); ++round) {
        ssize_t n = read(m_Fd, m_Buffer.data(), m_Buffer.size());
        m_Processes.clear();
        if (n <= 0) {
            s_QueueEmptied.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // the changes of one buffer are recorded in one transaction
        struct SBatch {
            CSystemIntegrityOnChangeThreadUnix& self;
            explicit SBatch(CSystemIntegrityOnChangeThreadUnix& s) : self(s) { self.BeginBatch(); }
            ~SBatch() { self.EndBatch(); }
        } batch(*this);
        if (!ParseFanotifyEvents(m_Buffer.data(), static_cast<size_t>(n),
                                 [this](const SFanotifyEvent& e) { HandleEvent(e); }))
            QvaCore::LogWarning("A malformed file change notification was skipped.");
        for (const auto& entry : m_Written) {
            const SWritten& w = entry.second;
            if (LivesElsewhere(w.object, w.paths))
                for (const std::string& path : w.paths)
                    OnEntityChanged(w.type, path, kBaseChanged, 0, w.user, w.dir, w.name);
        }
        m_Written.clear();
        m_NamedInBuffer.clear();
    }
    return false;
}

const CSystemIntegrityOnChangeThreadUnix::SDirectory* CSystemIntegrityOnChangeThreadUnix::Directory(
    const SFanotifyName& entry)
{
    if (!entry.present)
        return nullptr;
    auto cached = m_Directories.find(entry.handle);
    if (cached != m_Directories.end())
        return &cached->second;
    std::vector<std::string> paths = CheckedPlaces(entry.handle);
    if (paths.empty() && !m_bFileSystemMarks && !m_bRebuiltThisRound && !m_Unplaced.count(entry.handle)) {
        // Every directory that gives events was marked at a place; none holds it now. Once in a
        // reading of the queue the places are taken again from the file system; a handle still without
        // one (a directory gone, or moved out of the bases) is not looked for again until they are.
        RebuildPlaces();
        paths = CheckedPlaces(entry.handle);
        if (paths.empty()) {
            if (m_Unplaced.size() >= 16384)
                m_Unplaced.clear();
            m_Unplaced.insert(entry.handle);
        }
    }
    if (paths.empty()) {
        // not marked where it is now (the file systems marked whole, or a directory moved out of the
        // bases): its path on its file system
        std::string dir = OpenedPath(entry);
        if (dir.empty())
            return nullptr;
        paths.push_back(std::move(dir));
    }
    if (m_Directories.size() >= 16384)
        m_Directories.clear();
    EScope scope = ScopeOutside;
    bool aboveTarget = false;
    std::vector<std::string> looped;
    for (auto it = paths.begin(); it != paths.end();) {
        scope = std::max(scope, ScopeOf(*it));
        aboveTarget = aboveTarget || m_TargetAncestors.count(*it) > 0;
        if (!LeadsBack(*it)) {
            ++it;
            continue;
        }
        if (Listed(*it))
            looped.push_back(std::move(*it));
        it = paths.erase(it);
    }
    return &m_Directories.emplace(entry.handle, SDirectory{std::move(paths), scope, aboveTarget, std::move(looped)})
                .first->second;
}

int CSystemIntegrityOnChangeThreadUnix::OpenHandle(const SFanotifyName& entry)
{
    const std::string fsid = entry.handle.substr(0, sizeof(fsid_t));
    int mountFd = -1;
    for (const auto& m : m_FileSystems)
        if (m.first == fsid)
            mountFd = OpenOn(m.second, fsid);
    if (mountFd < 0)
        return -1;
    std::vector<uint8_t> storage(sizeof(file_handle) + entry.handleBytes.size());
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = static_cast<unsigned>(entry.handleBytes.size());
    handle->handle_type = entry.handleType;
    std::memcpy(handle->f_handle, entry.handleBytes.data(), entry.handleBytes.size());
    int fd = open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
    close(mountFd);
    return fd;
}

bool CSystemIntegrityOnChangeThreadUnix::LivesElsewhere(const SFanotifyName& object,
                                                       const std::vector<std::string>& paths)
{
    struct stat file {};
    int fd = object.present ? OpenHandle(object) : -1;
    if (fd < 0) {
        // Without the file itself (no handle, or one that cannot be opened, as an overlay's): a name
        // written through that has others besides.
        for (const std::string& path : paths) {
            struct stat named {};
            if (lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_nlink > 1)
                return true;
        }
        return false;
    }
    const bool known = fstat(fd, &file) == 0;
    close(fd);
    if (!known || !S_ISREG(file.st_mode) || file.st_nlink == 0)
        return false;  // gone with its last name
    if (file.st_nlink > 1)
        return true;
    // One name left: the one written through or one given in this buffer has a change of its own.
    auto holdsIt = [&](const std::string& path) {
        struct stat named {};
        return lstat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
    };
    for (const std::string& path : paths)
        if (holdsIt(path))
            return false;
    auto named = m_NamedInBuffer.find(object.handle);
    if (named != m_NamedInBuffer.end())
        for (const std::string& path : named->second)
            if (holdsIt(path))
                return false;
    return true;
}

std::string CSystemIntegrityOnChangeThreadUnix::OpenedPath(const SFanotifyName& entry)
{
    int fd = OpenHandle(entry);
    if (fd < 0)
        return {};
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    close(fd);
    if (n <= 0)
        return {};
    std::string dir(target, static_cast<size_t>(n));
    if (dir.size() > 10 && dir.compare(dir.size() - 10, 10, " (deleted)") == 0)
        return {};
    return dir;
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::Resolve(const SFanotifyName& entry)
{
    const SDirectory* directory = Directory(entry);
    return directory ? PathsOf(*directory, entry) : std::vector<std::string>();
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::PathsOf(const SDirectory& directory,
                                                                     const SFanotifyName& entry)
{
    std::vector<std::string> out;
    out.reserve(directory.paths.size());
    for (const std::string& path : directory.paths)
        out.push_back(PathOf(path, entry));
    if (entry.name.empty() || entry.name == ".")
        out.insert(out.end(), directory.looped.begin(), directory.looped.end());
    return out;
}

std::string CSystemIntegrityOnChangeThreadUnix::PathOf(const std::string& dir, const SFanotifyName& entry)
{
    if (entry.name.empty() || entry.name == ".")
        return dir;
    return dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
}

#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200  // a handle to compare with, not to open (Linux 6.5)
#endif

std::string CSystemIntegrityOnChangeThreadUnix::HandleKeyOf(int fd, const std::string& fsid)
{
    if (fsid.empty())
        return {};
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    int mountId = 0;
    // As fanotify gives it: the file system id, then the handle's size, type and bytes. The kernels
    // before the flag refuse it: their handles are all the kind that opens.
    for (int flags : {AT_EMPTY_PATH | AT_HANDLE_FID, AT_EMPTY_PATH}) {
        handle->handle_bytes = MAX_HANDLE_SZ;
        if (name_to_handle_at(fd, "", handle, &mountId, flags) == 0)
            return fsid +
                   std::string(reinterpret_cast<const char*>(storage), sizeof(file_handle) + handle->handle_bytes);
        if (errno != EINVAL)
            break;
    }
    return {};
}

void CSystemIntegrityOnChangeThreadUnix::AddPlace(const std::string& key, const std::string& path)
{
    if (key.empty())
        return;
    m_Unplaced.erase(key);
    std::vector<std::string>& places = m_Places[key];
    if (std::find(places.begin(), places.end(), path) == places.end())
        places.push_back(path);
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::CheckedPlaces(const std::string& key)
{
    auto it = m_Places.find(key);
    if (it == m_Places.end())
        return {};
    std::vector<std::string>& places = it->second;
    places.erase(std::remove_if(places.begin(), places.end(),
                                [&](const std::string& path) {
                                    const int follow = Follows(path) ? 0 : O_NOFOLLOW;
                                    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | follow | O_CLOEXEC);
                                    if (fd < 0)
                                        return true;
                                    struct statfs fs {};
                                    const bool holds = fstatfs(fd, &fs) == 0 && HandleKeyOf(fd, FsidBytes(fs)) == key;
                                    close(fd);
                                    return !holds;
                                }),
                 places.end());
    std::vector<std::string> out = places;
    if (places.empty())
        m_Places.erase(it);
    return out;
}

void CSystemIntegrityOnChangeThreadUnix::MovePlaces(const std::string& from, const std::string& to)
{
    for (auto& [key, places] : m_Places)
        for (std::string& path : places)
            if (AtOrBelow(path, from))
                path = Rebased(path, from, to);
    std::set<std::string> links;
    for (const std::string& link : m_Links)
        links.insert(AtOrBelow(link, from) ? Rebased(link, from, to) : link);
    m_Links = std::move(links);
    std::map<std::string, std::string> targets;
    for (auto& [link, target] : m_LinkTargets)
        targets.emplace(AtOrBelow(link, from) ? Rebased(link, from, to) : link, std::move(target));
    m_LinkTargets = std::move(targets);
}

void CSystemIntegrityOnChangeThreadUnix::DropPlaces(const std::string& root)
{
    for (auto it = m_Places.begin(); it != m_Places.end();) {
        std::vector<std::string>& places = it->second;
        places.erase(std::remove_if(places.begin(), places.end(),
                                    [&](const std::string& path) { return AtOrBelow(path, root); }),
                     places.end());
        it = places.empty() ? m_Places.erase(it) : std::next(it);
    }
    for (auto it = m_Links.lower_bound(root); it != m_Links.end() && it->compare(0, root.size(), root) == 0;)
        it = AtOrBelow(*it, root) ? m_Links.erase(it) : std::next(it);
    for (auto it = m_LinkTargets.lower_bound(root);
         it != m_LinkTargets.end() && it->first.compare(0, root.size(), root) == 0;)
        it = AtOrBelow(it->first, root) ? m_LinkTargets.erase(it) : std::next(it);
}

void CSystemIntegrityOnChangeThreadUnix::RebuildPlaces()
{
    m_bRebuiltThisRound = true;
    m_Places.clear();
    m_Links.clear();
    m_LinkTargets.clear();
    // (m_TargetAncestors stays: their marks do; their places are taken again with the links)
    m_Unplaced.clear();
    m_Directories.clear();
    for (const std::string& base : Bases()) {
        MarkParentOf(base, true);
        MarkTree(base, nullptr, true);
    }
    QvaCore::LogTrace(kTrace, "Places of %d directories taken again", static_cast<int>(m_Places.size()));
}

bool CSystemIntegrityOnChangeThreadUnix::FollowsLinks(const std::string& path) const
{
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets)
            if (set.followLinks && path != set.base && AtOrBelow(path, set.base))
                return true;
    return false;
}

bool CSystemIntegrityOnChangeThreadUnix::IsBase(const std::string& path) const
{
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets)
            if (set.base == path)
                return true;
    return false;
}

bool CSystemIntegrityOnChangeThreadUnix::LeadsBack(const std::string& folder) const
{
    std::vector<SNode> nodes;
    const int parent = AncestorsOf(folder, nodes);
    if (parent < 0)
        return false;  // a base, or no base above it
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return false;
    // the folders above it, and it against them
    nodes.push_back({st.st_dev, st.st_ino, parent});
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t j = i + 1; j < nodes.size(); ++j)
            if (nodes[i].dev == nodes[j].dev && nodes[i].ino == nodes[j].ino)
                return true;
    return false;
}

bool CSystemIntegrityOnChangeThreadUnix::Listed(const std::string& name) const
{
    const size_t slash = name.find_last_of('/');
    return slash == std::string::npos || slash == 0 || !LeadsBack(name.substr(0, slash));
}

void CSystemIntegrityOnChangeThreadUnix::MarkParentOf(const std::string& base, bool placeOnly)
{
    const size_t slash = base.find_last_of('/');
    if (base == "/" || slash == std::string::npos)
        return;
    MarkEntriesOf(slash == 0 ? "/" : base.substr(0, slash), placeOnly);
}

bool CSystemIntegrityOnChangeThreadUnix::MarkEntriesOf(const std::string& dir, bool placeOnly, struct stat* st)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done =
        placeOnly || fanotify_mark(m_Fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kFanotifyParentMask, fd, nullptr) == 0;
    if (done && st && fstat(fd, st) != 0)
        *st = {};
    if (done) {
        if (!placeOnly)
            ++m_DirectoryMarks;
        struct statfs fs {};
        if (fstatfs(fd, &fs) == 0) {
            RegisterFileSystem(FsidBytes(fs), dir);
            AddPlace(HandleKeyOf(fd, FsidBytes(fs)), dir);
        }
    }
    close(fd);
    return done;
}

std::string CSystemIntegrityOnChangeThreadUnix::TargetOf(const std::string& link)
{
    if (char* real = realpath(link.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        return out;
    }
    // missing: the deepest folder of the way that exists, by its real path, and the rest of the way
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string way(target, static_cast<size_t>(n));
    if (way[0] != '/')
        way = link.substr(0, link.find_last_of('/') + 1) + way;
    std::string rest;
    while (way.size() > 1) {
        const size_t slash = way.find_last_of('/');
        rest = way.substr(slash) + rest;
        way = slash == 0 ? "/" : way.substr(0, slash);
        if (char* real = realpath(way.c_str(), nullptr)) {
            std::string out = real;
            free(real);
            return out == "/" ? rest : out + rest;
        }
    }
    return {};
}

void CSystemIntegrityOnChangeThreadUnix::WatchLinkTarget(const std::string& link, bool placesOnly)
{
    const std::string target = TargetOf(link);
    if (target.empty()) {
        m_LinkTargets.erase(link);
        return;
    }
    m_LinkTargets[link] = target;
    if (m_bFileSystemMarks)
        return;
    if (m_TargetAncestors.size() >= 16384)
        m_TargetAncestors.clear();  // (those still in use are found marked again: a mark added twice is one)
    // Each folder above it up to one that lies in a base, each time: one of them may have been replaced
    // (removed or renamed away, and another made at its name) while one below it stayed, and a folder of
    // the way that does not exist yet is marked once it is made.
    for (std::string dir = target; dir != "/";) {
        const size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (IsBelowSearchBase(dir))
            break;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        auto known = m_TargetAncestors.find(dir);
        const bool marked = known != m_TargetAncestors.end() && known->second == std::make_pair(st.st_dev, st.st_ino);
        if (marked && !placesOnly)
            continue;
        // (while the places are taken again, a folder marked before only has its place kept)
        struct stat opened {};
        if (MarkEntriesOf(dir, marked, &opened) && opened.st_ino != 0)
            m_TargetAncestors[dir] = {opened.st_dev, opened.st_ino};
        m_Directories.clear();  // their scopes changed
    }
}

const CSystemIntegrityOnChangeThreadUnix::SProcess& CSystemIntegrityOnChangeThreadUnix::ProcessNamed(int32_t pid)
{
    // a process's many changes in one reading of the queue (an unpack) name it once
    auto known = m_Processes.find(pid);
    if (known == m_Processes.end()) {
        SProcess found;
        ProcessOf(pid, found.user, found.dir, found.name);
        known = m_Processes.emplace(pid, std::move(found)).first;
    }
    return known->second;
}

void CSystemIntegrityOnChangeThreadUnix::TargetsChanged(const SFanotifyEvent& event)
{
    std::vector<std::string> changed;
    for (const SFanotifyName* entry : {&event.entry, &event.oldName, &event.newName}) {
        if (!entry->present || entry->name.empty() || entry->name == ".")
            continue;
        const SDirectory* directory = Directory(*entry);
        if (!directory || (!directory->aboveTarget && directory->scope != ScopeInside))
            continue;
        for (const std::string& path : PathsOf(*directory, *entry))
            for (const auto& [link, target] : m_LinkTargets)
                if (AtOrBelow(target, path))
                    changed.push_back(link);
    }
    LinksChanged(std::move(changed), event.pid, "the place it leads to changed");
}

void CSystemIntegrityOnChangeThreadUnix::LinksChanged(std::vector<std::string> links, int32_t pid, const char* why)
{
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    for (const std::string& link : links) {
        QvaCore::LogTrace(kTrace, "%s: %s", link.c_str(), why);
        const SProcess process = ProcessNamed(pid);
        LinkChanged(link, process.user, process.dir, process.name);
    }
}

void CSystemIntegrityOnChangeThreadUnix::TargetLeft(const SFanotifyEvent& event)
{
    // the places it was marked at, as they were: none of them may hold it now
    std::vector<std::string> links;
    for (const SFanotifyName* folder : {&event.entry, &event.object}) {
        auto places = folder->present ? m_Places.find(folder->handle) : m_Places.end();
        if (places != m_Places.end())
            for (const std::string& place : places->second)
                if (m_LinkTargets.count(place))
                    links.push_back(place);
    }
    LinksChanged(std::move(links), event.pid, "the folder it led to was renamed or removed");
}

void CSystemIntegrityOnChangeThreadUnix::BaseReplaced(const std::string& base)
{
    QvaCore::LogInfo("The on-change search base %s was replaced; the on-change sets are scanned again.",
                     base.c_str());
    m_Directories.clear();
    DropPlaces(base);
    if (!m_bFileSystemMarks && !MarkTree(base, nullptr))
        QvaCore::LogTrace(kTrace, "%s: the file systems are marked whole now", base.c_str());
    OnAllBasesChanged();
}

void CSystemIntegrityOnChangeThreadUnix::LinkChanged(const std::string& path, const std::string& user,
                                                     const std::string& dir, const std::string& name)
{
    struct stat st {};
    const bool was = m_Links.count(path) > 0;
    const bool isLink = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const bool now = isLink && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!was && !now) {
        // a link that leads nowhere yet is watched for the making of its target
        if (isLink)
            WatchLinkTarget(path, false);
        else
            m_LinkTargets.erase(path);
        return;
    }
    m_Directories.clear();
    DropPlaces(path);
    if (isLink)
        WatchLinkTarget(path, false);
    if (now && !m_bFileSystemMarks && !MarkTree(path, nullptr))
        OnAllBasesChanged();  // the file systems are marked whole now
    // the files below it came or went with it, giving no events of their own
    OnEntityChanged("Directory", path, kBaseChanged, 0, user, dir, name);
}

std::vector<std::string> CSystemIntegrityOnChangeThreadUnix::Bases() const
{
    std::vector<std::string> bases;
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets)
            bases.push_back(set.base);
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    return bases;
}

// Inside: the directory is a search base or lies below one, so all its entries do. Parent of a base:
// one of its entries may be a base. Outside: none of its entries can be below a base.
CSystemIntegrityOnChangeThreadUnix::EScope CSystemIntegrityOnChangeThreadUnix::ScopeOf(const std::string& dir) const
{
    if (IsBelowSearchBase(dir))
        return ScopeInside;
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets) {
            const size_t slash = set.base.find_last_of('/');
            if (slash != std::string::npos && set.base.compare(0, std::max<size_t>(slash, 1), dir) == 0 &&
                dir.size() == std::max<size_t>(slash, 1))
                return ScopeParentOfBase;
        }
    return ScopeOutside;
}

void CSystemIntegrityOnChangeThreadUnix::ProcessOf(int32_t pid, std::string& user, std::string& dir,
                                                   std::string& name)
{
    user.clear();
    dir.clear();
    name.clear();
    if (pid <= 0)
        return;
    const std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<size_t>(n));
        size_t slash = exe.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
        name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    }
    struct stat st {};
    // the owner of /proc/<pid> is the process's effective user
    if (stat(base.c_str(), &st) == 0 && n > 0)
        user = QvaCore::LookupUID(st.st_uid);
}

void CSystemIntegrityOnChangeThreadUnix::HandleEvent(const SFanotifyEvent& event)
{
    if (event.overflow) {
        QvaCore::LogWarning("File change notifications were lost; the on-change sets are scanned again.");
        m_Directories.clear();
        if (!m_bFileSystemMarks)
            RebuildPlaces();  // renames among the lost notices moved them
        OnAllBasesChanged();
        return;
    }
    s_EventsRead.fetch_add(1, std::memory_order_relaxed);
    if (event.pid == m_OwnPid) {
        s_EventsDismissed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!m_LinkTargets.empty() && (event.mask & (FAN_CREATE | FAN_DELETE | FAN_RENAME)))
        TargetsChanged(event);
    if (event.mask & (FAN_MOVE_SELF | FAN_DELETE_SELF)) {
        TargetLeft(event);
        if (!(event.mask & (FAN_CREATE | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_DELETE | FAN_RENAME)))
            return;
    }
    const bool isDir = (event.mask & FAN_ONDIR) != 0;
    const SDirectory* directory = nullptr;  // looked up once where nothing changes them in between
    if (!(event.mask & FAN_RENAME) && !(isDir && (event.mask & FAN_DELETE))) {
        // the common case of an unrelated change, dismissed without building its path
        directory = Directory(event.entry);
        if (!directory || directory->scope == ScopeOutside) {
            s_EventsDismissed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    const std::string type = isDir ? "Directory" : "File";
    std::string user, dir, name;
    bool haveProcess = false;
    auto process = [&] {
        if (haveProcess)
            return;
        haveProcess = true;
        const SProcess& known = ProcessNamed(event.pid);
        user = known.user;
        dir = known.dir;
        name = known.name;
    };
    if (event.mask & FAN_RENAME)
        HandleRename(event, isDir, process, type, user, dir, name);
    if (!(event.mask & (FAN_CREATE | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_DELETE)))
        return;
    std::vector<std::string> paths = directory ? PathsOf(*directory, event.entry) : Resolve(event.entry);
    if (!m_OverlayLayers.empty())
        AddOverlayViews(event, paths);
    if (isDir && (event.mask & FAN_DELETE))
        m_Directories.clear();
    bool handled = false;
    // A file written in this notice: its other names are looked for once the buffer is read (the
    // kernel names only the link written through).
    SWritten written;
    // Each place the directory is watched at has the change: a folder bound at a second watched place
    // changes there too.
    for (const std::string& path : paths) {
        if (!IsBelowSearchBase(path))
            continue;
        handled = true;
        process();
        // One notice may carry a creation and a deletion of the name (the kernel merges them), with no
        // order between them: the name as it is now tells which came last. Either way the change is
        // settled against the name again when it is applied.
        bool deletedFirst = false;
        if ((event.mask & FAN_CREATE) && (event.mask & FAN_DELETE)) {
            struct stat st {};
            deletedFirst = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) == isDir;
        }
        if ((event.mask & FAN_DELETE) && deletedFirst)
            OnEntityChanged(type, path, 3, 0, user, dir, name);
        if (isDir && (event.mask & FAN_DELETE))
            DropPlaces(path);  // a folder made there again is marked below
        if (event.mask & FAN_CREATE) {
            OnEntityChanged(type, path, 1, 0, user, dir, name);
            // a new directory: marked, and what came into it before its mark reported as created too
            if (isDir && !m_bFileSystemMarks) {
                const SProcess creator{user, dir, name};
                if (!MarkTree(path, &creator))
                    OnAllBasesChanged();  // its events may have been lost while the file systems were marked
            }
        }
        if (!isDir && event.object.present && (event.mask & FAN_CREATE))
            m_NamedInBuffer[event.object.handle].push_back(path);
        // A file written through a shared mapping gives no write notice; its last close does.
        if (event.mask & (FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE))
            OnEntityChanged(type, path, 2, 0, user, dir, name);
        if (event.mask & FAN_DELETE) {
            if (!deletedFirst)
                OnEntityChanged(type, path, 3, 0, user, dir, name);
            if (isDir && !m_bFileSystemMarks)
                m_DirectoryMarks = std::max(0, m_DirectoryMarks - 1);
        }
        if (!isDir && (event.mask & (FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE))) {
            if (written.paths.empty()) {
                written.object = event.object;
                written.type = type;
                written.user = user;
                written.dir = dir;
                written.name = name;
            }
            written.paths.push_back(path);
        }
        // something other than a folder made or taken away at a base's name (a symbolic link), or where
        // links are followed
        if (!isDir && (event.mask & (FAN_CREATE | FAN_DELETE)) && IsBase(path))
            BaseReplaced(path);
        else if (!isDir && (event.mask & (FAN_CREATE | FAN_DELETE)) && FollowsLinks(path))
            LinkChanged(path, user, dir, name);
    }
    if (!written.paths.empty()) {
        std::string key = (written.object.present ? written.object.handle : std::string()) + '\0' + written.paths[0];
        m_Written.emplace(std::move(key), std::move(written));
    }
    if (!handled)
        s_EventsDismissed.fetch_add(1, std::memory_order_relaxed);
}

void CSystemIntegrityOnChangeThreadUnix::HandleRename(const SFanotifyEvent& event, bool isDir,
                                                      const std::function<void()>& process, const std::string& type,
                                                      const std::string& user, const std::string& dir,
                                                      const std::string& name)
{
    const std::vector<std::string> from = Resolve(event.oldName), to = Resolve(event.newName);
    if (isDir)  // paths below a renamed directory are stale
        m_Directories.clear();
    std::vector<std::string> fromIn, toIn;
    std::copy_if(from.begin(), from.end(), std::back_inserter(fromIn),
                 [this](const std::string& p) { return IsBelowSearchBase(p); });
    std::copy_if(to.begin(), to.end(), std::back_inserter(toIn),
                 [this](const std::string& p) { return IsBelowSearchBase(p); });
    if (fromIn.empty() && toIn.empty()) {
        s_EventsDismissed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    process();
    if (!isDir && event.object.present && !toIn.empty()) {
        std::vector<std::string>& named = m_NamedInBuffer[event.object.handle];
        named.insert(named.end(), toIn.begin(), toIn.end());
    }
    if (fromIn.size() <= 1 && toIn.size() <= 1) {
        // A directory moved in or out carries files that give no events of their own: the sets
        // around it are scanned again.
        if (!fromIn.empty() && !toIn.empty())
            OnEntityChanged(type, toIn[0], 4, 0, user, dir, name, fromIn[0]);
        else if (!toIn.empty())
            OnEntityChanged(type, toIn[0], isDir ? kBaseChanged : 1, 0, user, dir, name);
        else
            OnEntityChanged(type, fromIn[0], isDir ? kBaseChanged : 3, 0, user, dir, name);
        // a directory's marks go with it: those moved in are added, those moved out taken off
        if (isDir && !m_bFileSystemMarks) {
            if (!toIn.empty() && fromIn.empty()) {
                if (!MarkTree(toIn[0], nullptr))
                    OnAllBasesChanged();
            } else if (!fromIn.empty() && toIn.empty()) {
                DropPlaces(fromIn[0]);
                if (!to.empty())
                    UnmarkTree(to[0]);
            }
        }
        if (isDir && !fromIn.empty() && !toIn.empty()) {
            MovePlaces(fromIn[0], toIn[0]);
            // A relative link moved with the folder may lead elsewhere now, and one that leads to a
            // folder may have come to lead back to a folder above it now, or to lead back no more.
            std::vector<std::string> moved;
            for (auto it = m_LinkTargets.lower_bound(toIn[0]);
                 it != m_LinkTargets.end() && it->first.compare(0, toIn[0].size(), toIn[0]) == 0; ++it) {
                if (!AtOrBelow(it->first, toIn[0]))
                    continue;
                struct stat st {};
                const bool entered = !m_bFileSystemMarks && stat(it->first.c_str(), &st) == 0 &&
                                     S_ISDIR(st.st_mode) && !LeadsBack(it->first);
                if (TargetOf(it->first) != it->second ||
                    (!m_bFileSystemMarks && entered != (m_Links.count(it->first) > 0)))
                    moved.push_back(it->first);
            }
            for (const std::string& link : moved)
                LinkChanged(link, user, dir, name);
        }
    } else {
        // A folder seen at several watched places
        RenamedAtPlaces(fromIn, toIn, isDir, type, user, dir, name);
    }
    // Made in a layer of an overlay: what the overlay shows at the new name, and (its old name may
    // still open there, but is listed no more) the sets scanned again.
    if (!m_OverlayLayers.empty()) {
        const std::vector<std::string> viewsFrom = OverlayViews(fromIn), viewsTo = OverlayViews(toIn);
        if (!viewsFrom.empty() || !viewsTo.empty()) {
            QvaCore::LogTrace(kTrace, "A rename in a layer of an overlay at a watched place");
            if (isDir && !m_bFileSystemMarks)
                for (const std::string& path : viewsFrom)
                    DropPlaces(path);
            RenamedAtPlaces({}, viewsTo, isDir, type, user, dir, name);
            OnAllBasesChanged();
        }
    }
    // something other than a folder moved to or from a base's name (a symbolic link pointed elsewhere),
    // or where links are followed
    if (!isDir)
        for (const std::vector<std::string>* names : {&fromIn, &toIn})
            for (const std::string& path : *names) {
                if (IsBase(path))
                    BaseReplaced(path);
                else if (FollowsLinks(path))
                    LinkChanged(path, user, dir, name);
            }
}

void CSystemIntegrityOnChangeThreadUnix::RenamedAtPlaces(const std::vector<std::string>& from,
                                                          const std::vector<std::string>& to, bool isDir,
                                                          const std::string& type, const std::string& user,
                                                          const std::string& dir, const std::string& name)
{
    // Each old name is settled as gone and each new one as made, against the file system.
    for (const std::string& path : from)
        OnEntityChanged(type, path, isDir ? kBaseChanged : 3, 0, user, dir, name);
    for (const std::string& path : to)
        OnEntityChanged(type, path, isDir ? kBaseChanged : 1, 0, user, dir, name);
    if (!isDir || m_bFileSystemMarks)
        return;
    for (const std::string& path : from)
        DropPlaces(path);
    for (const std::string& path : to)
        if (!MarkTree(path, nullptr)) {
            OnAllBasesChanged();
            break;
        }
}

}  // namespace

std::unique_ptr<CSystemIntegrityOnChangeThread> CSystemIntegrityOnChangeThread::CreateOnChangeThread(
    CSystemIntegrityThread* owner, int quietTimeMs, int maximumAgeMs)
{
    return std::make_unique<CSystemIntegrityOnChangeThreadUnix>(owner, quietTimeMs, maximumAgeMs);
}

}  // namespace GFAgent

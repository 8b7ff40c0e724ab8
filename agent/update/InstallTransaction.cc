#include "agent/update/InstallTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agent/update/InstallJournal.h"
#include "common/icf.h"
#include "gfrpc/components.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"

namespace fs = std::filesystem;

namespace GFAgent {

using namespace updatefs;

namespace {
constexpr const char* kTrace = "CurrentFeed";
// Suffix of a snapshot's copy while it is made.
constexpr const char* kPart = ".part";
}  // namespace

#ifndef NDEBUG
// Kills at a named step, so that tests find every point a kill can land without a race; or stops
// there (SIGSTOP) until the test has changed the world around it (filled the disk) and lets it go on.
void updatefs::KillPoint(const char* step, size_t n)
{
    static const std::string kill = [] {
        const char* v = getenv("QVA_INSTALL_KILL");
        return std::string(v ? v : "");
    }();
    static const std::string pause = [] {
        const char* v = getenv("QVA_INSTALL_PAUSE");
        return std::string(v ? v : "");
    }();
    if (kill.empty() && pause.empty())
        return;
    const std::string here = n ? std::string(step) + ":" + std::to_string(n) : std::string(step);
    if (kill == here) {
        QvaCore::LogTrace(kTrace, "Killed at %s", here.c_str());
        raise(SIGKILL);
    }
    if (pause == here) {
        QvaCore::LogTrace(kTrace, "Paused at %s", here.c_str());
        raise(SIGSTOP);
    }
}
#else
void updatefs::KillPoint(const char*, size_t) {}
#endif

namespace {

const char* const kTemplate =
    "<product_information version=\"1.0\"> <products id=\"%s\">  <product id=\"%s\">  <components>   <component "
    "version=\"3.6.1012\" class=\"2\" type=\"671613184\" platform=\"9217\" language=\"-1\" region=\"-1\" "
    "oem=\"-1\"/>  </components> </product> </products></product_information>";

std::unique_ptr<GFRpc::CProductInformation> ReadProductFile(const std::string& path)
{
    auto info = std::make_unique<GFRpc::CProductInformation>();
    std::string text;
    if (!QvaCore::ReadFileToString(path, &text) || !info->Parse(text) || info->products.empty() ||
        info->products[0]->products.empty())
        return nullptr;
    return info;
}

// Installed files are never group- or other-writable, nor set-id (the root agent loads libraries from
// them); links are left as they are.
void RestrictModes(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    if ((st.st_mode & 07022) != 0)
        chmod(path.c_str(), st.st_mode & 0755);
    if (!S_ISDIR(st.st_mode))
        return;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        RestrictModes(it->path().string());
}

// Bytes the files under `dir` occupy (allocated blocks; links and special files not counted).
uint64_t TreeBytes(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

// Copies the folder `source` to `copy` whole (and, with `durable`, synced to its disk); false with `why`
// (the copy and the system's reason) and no partial copy left. A copy that cannot fit is not begun (a
// partial one would only fill the disk).
bool CopyFolder(const std::string& copy, const std::string& source, std::string& why, bool durable = false)
{
    const std::string parent = fs::path(copy).parent_path().string();
    struct statvfs vfs {};
    int error = 0;
    if (statvfs(parent.c_str(), &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < TreeBytes(source))
        error = ENOSPC;
    errno = 0;
    if (!error && !QvaCore::CopyDirectory(copy, source, true))
        error = errno ? errno : EIO;
    if (!error && durable) {
        const int fd = open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0)
            error = errno ? errno : EIO;
        if (fd >= 0)
            close(fd);
    }
    if (!error)
        return true;
    QvaCore::RemoveDirectory(copy);
    why = copy + ": " + strerror(error);
    return false;
}

}  // namespace

namespace updatefs {

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// The real path of `path` lies in `dir` (both resolved; dir itself does not count).
bool ResolvesUnder(const std::string& path, const std::string& dir)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    const fs::path d = fs::weakly_canonical(dir, ec);
    if (ec)
        return false;
    const std::string ps = p.string(), ds = WithSlash(d.string());
    return ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0;
}

// Digit groups separated by single dots: a version names a directory of the library's resources.
bool IsVersion(const std::string& v)
{
    return !v.empty() && v.size() <= 64 && v.front() != '.' && v.back() != '.' && v.find("..") == std::string::npos &&
           v.find_first_not_of("0123456789.") == std::string::npos;
}

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

}  // namespace updatefs

CInstallTransaction::CInstallTransaction(const std::string& libDir, const std::string& qvmDir,
                                         std::function<std::string()> agentProductId)
    : m_LibDir(WithSlash(libDir)),
      m_LibDirNoSlash(m_LibDir.substr(0, m_LibDir.size() - 1)),
      m_ProductFile(m_LibDir + "product.xml"),
      m_JournalFile(m_LibDir + "install.journal"),
      m_QvmDir(qvmDir),
      m_AgentProductId(std::move(agentProductId))
{
}

std::unique_ptr<GFRpc::CProductInformation> CInstallTransaction::LoadProductInfo() const
{
    auto info = ReadProductFile(m_ProductFile);
    if (!info && Exists(m_ProductFile))
        QvaCore::LogTrace(kTrace, "Error decoding product information file");
    return info;
}

bool CInstallTransaction::SaveProductInfo(const GFRpc::CProductInformation* info)
{
        if (!info) {
        errno = EINVAL;
        return false;
    }
    errno = 0;
    if (!QvaCore::WriteFileAtomic(m_ProductFile, info->ToXML(), 0600)) {
        const int error = errno ? errno : EIO;
        QvaCore::LogTrace(kTrace, "Failed to save %.128s:%.128s", m_ProductFile.c_str(), strerror(error));
        errno = error;
        return false;
    }
    QvaCore::SyncParentDirectory(m_ProductFile);
    return true;
}

void CInstallTransaction::RemoveExtraResources(const GFRpc::CProductInformation& info)
{
    const std::string root = m_LibDir + "resource/";
    std::vector<std::string> keep;
    for (const auto& products : info.products)
        for (const auto& p : products->products)
            for (const auto& c : p->components->items)
                if (c->path && !c->path->empty()) {
                    std::string path = *c->path;
                    while (!path.empty() && (path.back() == '/' || path.back() == ' '))
                        path.pop_back();
                    keep.push_back(path + "/");
                }
    std::error_code ec;
    std::vector<std::string> extra;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        const std::string file = it->path().string();
        bool kept = false;
        for (const std::string& k : keep)
            kept = kept || file.compare(0, k.size(), k) == 0;
        if (!kept)
            extra.push_back(file);
    }
    for (const std::string& file : extra) {
        QvaCore::LogTrace(kTrace, "RemoveExtraResource - %s", file.c_str());
        if (unlink(file.c_str()) != 0)
            QvaCore::LogSysError("RemoveExtraResource() - failed %s", file.c_str());
    }
    // Folders that hold nothing any more (a version no component names) go too, deepest first; the
    // folders of a kept version stay, empty ones too (they are that version's, and the next install
    // takes from them what the old version held).
    std::vector<std::string> dirs;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            dirs.push_back(it->path().string());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        const std::string dir = *it + "/";
        bool kept = false;
        for (const std::string& k : keep)
            kept = kept || k.compare(0, dir.size(), dir) == 0 || dir.compare(0, k.size(), k) == 0;
        if (!kept)
            rmdir(it->c_str());
    }
}

namespace {

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The entries under `dir` (relative, folders before what they hold), regular files and folders only.
void Walk(const std::string& dir, const std::string& rel, std::vector<std::string>& files,
          std::vector<std::string>& dirs)
{
    std::vector<std::string> names = Entries(dir + rel);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = rel + name;
        struct stat st {};
        if (lstat((dir + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            dirs.push_back(path);
            Walk(dir, path + "/", files, dirs);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
}

// An old entry set aside comes back to its place, over what the new version put there; one whose
// side name holds nothing was never moved (or is back already) and stays as it is.
void PutBackSetAside(const CInstallJournal& journal)
{
    for (auto it = journal.aside.rbegin(); it != journal.aside.rend(); ++it) {
        const std::string target = journal.install + *it, aside = CInstallJournal::Aside(target);
        if (!Exists(aside))
            continue;
        if (Exists(target))
            QvaCore::RemoveDirectory(target);
        rename(aside.c_str(), target.c_str());
    }
}

}  // namespace

// What an install does, before it does anything: the new version's files and the folders it makes,
// and the old version's entries that the new one does not have (a folder it drops goes whole).
int CInstallTransaction::PlanInstall(const std::string& newDir, const std::string& oldDir, CInstallJournal& journal,
                                    std::string& failed)
{
    std::vector<std::string> files, dirs;
    Walk(newDir, "", files, dirs);
    // Names the install keeps for itself never come from a feed: in the library directory its product
    // file, its journal (and their temporary names), the unpacked versions and the library's logs; in
    // any install folder a name with the suffix of a staged, set-aside or half-copied file. A package
    // naming one would overwrite the install's own records, or be taken for a cut-off install's
    // leftover and removed by the next recovery.
    std::set<std::string> ownTop;
    if (journal.install == m_LibDir)
        for (const std::string& path : {m_ProductFile, m_ProductFile + ".tmp", m_JournalFile, m_JournalFile + ".tmp",
                                        m_LibDir + "resource", m_LibDir + "icflogs"})
            ownTop.insert(path.substr(m_LibDir.size()));
    auto own = [&](const std::string& rel) {
        return ownTop.count(rel.substr(0, rel.find('/'))) || EndsWith(rel, CInstallJournal::kStaged) ||
               EndsWith(rel, CInstallJournal::kAside) || EndsWith(rel, CInstallJournal::kCopy);
    };
    for (const std::string& path : dirs)
        if (own(path)) {
            failed = journal.install + path;
            return EINVAL;
        }
    // The old version's entries the new one does not have: a folder it drops goes whole (nothing below
    // it is listed), and so does one where the new version has a file (and a file where it has a
    // folder).
    std::vector<std::string> oldFiles, oldDirs;
    if (!oldDir.empty())
        Walk(oldDir, "", oldFiles, oldDirs);
    const std::set<std::string> newFiles(files.begin(), files.end()), newDirs(dirs.begin(), dirs.end());
    std::vector<std::string> gone;
    auto under = [&](const std::string& path) {
        for (const std::string& g : gone)
            if (path.compare(0, g.size() + 1, g + "/") == 0)
                return true;
        return false;
    };
    for (const std::string& d : oldDirs)
        if (!newDirs.count(d) && !under(d))
            gone.push_back(d);
    std::vector<std::string> remove;
    for (const std::string& f : oldFiles)
        if (!newFiles.count(f) && !under(f))
            remove.push_back(f);
    remove.insert(remove.end(), gone.rbegin(), gone.rend());
    // An old entry in the way of a new one of the other kind is set aside before anything is placed,
    // when it is still what the old version put there (its file, or a folder and no link); anything
    // else in the way refuses the install.
    std::set<std::string> inTheWay;
    auto setAside = [&](const std::string& rel, bool oldIsFile) {
        const std::string target = journal.install + rel;
        if (std::find(remove.begin(), remove.end(), rel) == remove.end() ||
            !(oldIsFile ? IsRegular(target) : IsDir(target)))
            return false;
        journal.aside.push_back(rel);
        inTheWay.insert(rel);
        return true;
    };
    for (const std::string& d : dirs) {
        const std::string target = journal.install + d;
        if (!Exists(target))
            journal.made.push_back(d);
        else if (!IsDir(target)) {
            if (!setAside(d, true)) {
                failed = target;
                return ENOTDIR;
            }
            journal.made.push_back(d);
        }
    }
    for (const std::string& f : files) {
        if (own(f)) {
            failed = journal.install + f;
            return EINVAL;
        }
        const std::string target = journal.install + f;
        if (IsDir(target)) {
            if (!setAside(f, false)) {
                failed = target;
                return EISDIR;
            }
            journal.files.push_back({f, false});
            continue;
        }
        journal.files.push_back({f, Exists(target)});
    }
    // Two files whose names are cut short to the same side name would be staged over each other.
    std::set<std::string> sides;
    for (const CInstallJournal::SFile& f : journal.files) {
        const std::string target = journal.install + f.name;
        if (!sides.insert(CInstallJournal::Staged(target)).second || !sides.insert(CInstallJournal::Aside(target)).second) {
            failed = target;
            return EINVAL;
        }
    }
    for (const std::string& a : journal.aside) {
        const std::string target = journal.install + a;
        if (!newDirs.count(a))
            continue;  // a file's side names are checked above
        if (!sides.insert(CInstallJournal::Aside(target)).second) {
            failed = target;
            return EINVAL;
        }
    }
    for (const std::string& r : remove)
        if (!inTheWay.count(r))
            journal.remove.push_back(r);
    return 0;
}

// Places the planned files: the journal first, then every file written beside its place (".qvinstall"),
// then renamed into place with an old file set aside (".qvold"); `commit` then records the new version
// (the product file). Only after that do the set-aside files and the old version's other entries go.
// On any failure before the commit nothing of the new version stays and the old one is whole; the
// result is the first error number (0 on success) and `failed` its path.
int CInstallTransaction::InstallFiles(const std::string& from, const CInstallJournal& journal, std::string& failed,
                                     const std::function<bool(int&)>& commit)
{
    const std::string& install = journal.install;
    KillPoint("journal");
    if (!journal.Write(m_JournalFile)) {
        failed = m_JournalFile;
        return errno ? errno : EIO;
    }
    int error = 0;
    size_t staged = 0, placed = 0;
    const std::set<std::string> inTheWay(journal.aside.begin(), journal.aside.end());
    auto undo = [&] {
        // Back to the old version: what was placed goes, what was set aside returns.
        while (placed-- > 0) {
            const CInstallJournal::SFile& f = journal.files[placed];
            const std::string target = install + f.name, aside = CInstallJournal::Aside(target);
            unlink(target.c_str());
            if (f.had)
                rename(aside.c_str(), target.c_str());
        }
        for (size_t i = 0; i < staged; ++i)
            unlink(CInstallJournal::Staged(install + journal.files[i].name).c_str());
        for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it)
            if (!inTheWay.count(*it))
                QvaCore::RemoveDirectory(install + *it);
        PutBackSetAside(journal);
    };
    // The old entries in the way go first; a side name's leftover (never the old version's) goes
    // before any of them moves.
    for (const std::string& a : journal.aside) {
        const std::string side = CInstallJournal::Aside(install + a);
        if (Exists(side))
            QvaCore::RemoveDirectory(side);
    }
    for (size_t i = 0; i < journal.aside.size(); ++i) {
        const std::string target = install + journal.aside[i];
        if (rename(target.c_str(), CInstallJournal::Aside(target).c_str()) != 0) {
            error = errno;
            failed = target;
            undo();
            return error;
        }
        KillPoint("aside", i + 1);
    }
    for (const std::string& d : journal.made) {
        struct stat st {};
        const std::string target = install + d;
        if (lstat((from + d).c_str(), &st) != 0 || mkdir(target.c_str(), st.st_mode & 0755) != 0) {
            error = errno;
            failed = target;
            undo();
            return error;
        }
    }
    for (; staged < journal.files.size(); ++staged) {
        const std::string target = install + journal.files[staged].name;
        const std::string stagedPath = CInstallJournal::Staged(target);
        unlink(stagedPath.c_str());
        errno = 0;
        if (!QvaCore::CopyFile(stagedPath, from + journal.files[staged].name)) {
            error = errno ? errno : EIO;
            failed = target;
            ++staged;
            undo();
            return error;
        }
        RestrictModes(stagedPath);
        KillPoint("stage", staged + 1);
    }
    // The staged copies reach the disk before any of them replaces an old file.
    if (int fd = open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    KillPoint("staged");
    // Renames only from here: a running program's mapped library is never rewritten in place.
    for (; placed < journal.files.size(); ++placed) {
        const CInstallJournal::SFile& f = journal.files[placed];
        const std::string target = install + f.name, aside = CInstallJournal::Aside(target);
        const std::string stagedPath = CInstallJournal::Staged(target);
        unlink(aside.c_str());
        if (f.had && rename(target.c_str(), aside.c_str()) != 0) {
            error = errno;
            failed = target;
            break;
        }
        if (rename(stagedPath.c_str(), target.c_str()) != 0) {
            error = errno;
            failed = target;
            if (f.had)
                rename(aside.c_str(), target.c_str());
            break;
        }
        KillPoint("rename", placed + 1);
    }
    if (!error) {
        KillPoint("placed");
        if (!commit(error)) {
            failed = m_ProductFile;
            if (!error)
                error = EIO;
        }
    }
    if (error) {
        undo();
        return error;
    }
    KillPoint("product");
    FinishInstall(journal);
    return 0;
}

// After the commit: the set-aside files and the old version's entries that the new one lacks go.
void CInstallTransaction::FinishInstall(const CInstallJournal& journal)
{
    size_t n = 0;
    for (const CInstallJournal::SFile& f : journal.files) {
        const std::string target = journal.install + f.name;
        const std::string stagedPath = CInstallJournal::Staged(target), aside = CInstallJournal::Aside(target);
        if (Exists(stagedPath))
            rename(stagedPath.c_str(), target.c_str());
        if (Exists(aside))
            QvaCore::RemoveDirectory(aside);
        KillPoint("finish", ++n);
    }
    for (const std::string& name : journal.aside) {
        const std::string aside = CInstallJournal::Aside(journal.install + name);
        if (Exists(aside) && !QvaCore::RemoveDirectory(aside))
            QvaCore::LogSysError("UpdateComponent() - remove failed");
        KillPoint("finish", ++n);
    }
    for (const std::string& name : journal.remove) {
        QvaCore::LogTrace(kTrace, "UpdateComponent() - remove %s%s", journal.install.c_str(), name.c_str());
        if (!QvaCore::RemoveDirectory(journal.install + name))
            QvaCore::LogSysError("UpdateComponent() - remove failed");
        KillPoint("finish", ++n);
    }
}

// Before the commit: back to the old version, from whatever point the install was cut off at.
void CInstallTransaction::UndoInstall(const CInstallJournal& journal)
{
    const std::set<std::string> inTheWay(journal.aside.begin(), journal.aside.end());
    size_t n = 0;
    for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
        const std::string target = journal.install + it->name;
        const std::string stagedPath = CInstallJournal::Staged(target), aside = CInstallJournal::Aside(target);
        unlink(stagedPath.c_str());
        unlink(CInstallJournal::Copying(target).c_str());  // the copy's own temporary name, when cut off mid-copy
        if (!inTheWay.count(it->name)) {  // else the old folder under its side name comes back below
            if (Exists(aside))
                rename(aside.c_str(), target.c_str());
            else if (!it->had)
                unlink(target.c_str());
        }
        KillPoint("undo", ++n);
    }
    for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it)
        if (!inTheWay.count(*it))
            QvaCore::RemoveDirectory(journal.install + *it);
    PutBackSetAside(journal);
}


namespace {

// Two regular files with the same bytes.
bool SameContent(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

// A staged copy cut off while it was written.
const std::string kCopying = std::string(CInstallJournal::kStaged) + CInstallJournal::kCopy;

// The file an install's leftover stands beside: "a/b" for "a/b.qvold", "a/b.qvinstall" and the copy's
// own temporary name; empty for any other file.
std::string LeftoverBase(const std::string& name)
{
    for (const char* suffix : {kCopying.c_str(), CInstallJournal::kStaged, CInstallJournal::kAside})
        if (EndsWith(name, suffix) && name.size() > strlen(suffix))
            return name.substr(0, name.size() - strlen(suffix));
    return std::string();
}

// What LeftoverBase gives for the leftovers of a file whose name is too long to take a suffix whole
// (the name cut short and keyed by its hash), mapped to that file's name, for every name in `names`.
void AddShortenedBases(const std::vector<std::string>& names, std::map<std::string, std::string>& bases)
{
    for (const std::string& name : names)
        for (const std::string& side : {CInstallJournal::Staged(name), CInstallJournal::Aside(name)})
            if (std::string base = LeftoverBase(side); base != name)
                bases.emplace(base, name);
}

// The files of an install folder that have an install's leftover beside them; the library directory's
// own folders of unpacked versions and logs are not installed files.
std::set<std::string> LeftoverBases(const std::string& folder, bool libraryDirectory)
{
    std::vector<std::string> files, dirs;
    if (IsDir(folder))
        Walk(folder, "", files, dirs);
    std::set<std::string> bases;
    auto own = [&](const std::string& f) {
        return libraryDirectory && (f.rfind("resource/", 0) == 0 || f.rfind("icflogs/", 0) == 0);
    };
    for (const std::string& f : files) {
        if (own(f))
            continue;
        if (std::string base = LeftoverBase(f); !base.empty())
            bases.insert(base);
    }
    // An old folder set aside where the new version puts a file.
    for (const std::string& d : dirs)
        if (!own(d) && EndsWith(d, CInstallJournal::kAside))
            if (std::string base = LeftoverBase(d); !base.empty())
                bases.insert(base);
    return bases;
}

template <class Fn>
void ForEachComponent(const GFRpc::CProductInformation& info, Fn fn)
{
    for (const auto& products : info.products)
        for (const auto& p : products->products)
            if (p->components)
                for (const auto& c : p->components->items)
                    fn(*c);
}

}  // namespace

std::unique_ptr<GFRpc::CProductInformation> CInstallTransaction::InstalledProductInfo()
{
    if (auto info = LoadProductInfo())
        return info;
    if (Exists(m_ProductFile))
        return nullptr;  // a damaged one names nothing for sure
    // Before the first install nothing is installed: the first-install product names no unpacked files.
    return FirstInstallProductInfo();
}

std::unique_ptr<GFRpc::CProductInformation> CInstallTransaction::FirstInstallProductInfo() const
{
    char buf[1024];
    const std::string agentId = m_AgentProductId();
    snprintf(buf, sizeof buf, kTemplate, agentId.c_str(), agentId.c_str());
    auto info = std::make_unique<GFRpc::CProductInformation>();
    return info->Parse(buf) ? std::move(info) : nullptr;
}

std::string CInstallTransaction::InstallFolderOf(int type) const
{
    return type == 2211 || type == 2213 ? m_QvmDir + "/" : m_LibDir;
}

bool CInstallTransaction::HasInstallLeftovers() const
{
    if (Exists(m_JournalFile) || ProductFileLost())
        return true;
    return !LeftoverBases(m_LibDir, true).empty() || !LeftoverBases(m_QvmDir + "/", false).empty();
}

void CInstallTransaction::RecoverFromFiles(const GFRpc::CProductInformation& info,
                                           const std::set<std::string>& unproven, SRecovery& done)
{
    // Per install folder: the unpacked trees of the versions the product file names, and those of the
    // same components' other versions (one cut off on its way in, or replaced on its way out).
    std::map<std::string, std::vector<std::string>> named, unnamed;
    ForEachComponent(info, [&](const GFRpc::CProductComponent& c) {
        const std::string folder = InstallFolderOf(c.type.value_or(0));
        const std::string root = m_LibDir + "resource/c" + std::to_string(c.componentClass.value_or(0)) + "t" +
                                 std::to_string(c.type.value_or(0)) + "/";
        std::string path = c.path && !c.path->empty() ? WithSlash(*c.path) : std::string();
        if (!path.empty() && (!IsDir(path) || !ResolvesUnder(path, m_LibDir + "resource")))
            path.clear();
        if (!path.empty())
            named[folder].push_back(path);
        for (const std::string& v : Entries(root))
            if (IsDir(root + v) && WithSlash(root + v) != path)
                unnamed[folder].push_back(WithSlash(root + v));
    });
    for (const std::string& folder : {m_LibDir, m_QvmDir + "/"}) {
        auto truthOf = [&](const std::string& rel) {
            for (const std::string& tree : named[folder])
                if (IsRegular(tree + rel))
                    return tree + rel;
            return std::string();
        };
        // A leftover under a name cut short belongs to the file, in the folder or in an unpacked
        // version, whose name it was cut from.
        std::map<std::string, std::string> shortened;
        size_t leftovers = 0, drops = 0;
        {
            std::vector<std::string> names, dirs;
            Walk(folder, "", names, dirs);
            AddShortenedBases(names, shortened);
            for (const auto* trees : {&named[folder], &unnamed[folder]})
                for (const std::string& tree : *trees) {
                    names.clear();
                    Walk(tree, "", names, dirs);
                    AddShortenedBases(names, shortened);
                }
            AddShortenedBases(dirs, shortened);
        }
        // A file with a copy beside it: the copy that holds what the named version holds takes the
        // place; a file no named version holds gets back what was there before the install.
        for (std::string rel : LeftoverBases(folder, folder == m_LibDir)) {
            if (auto it = shortened.find(rel); it != shortened.end())
                rel = it->second;
            const std::string target = folder + rel, aside = CInstallJournal::Aside(target),
                              staged = CInstallJournal::Staged(target);
            unlink(CInstallJournal::Copying(target).c_str());
            const std::string truth = truthOf(rel);
            bool namedFolder = false;
            for (const std::string& tree : named[folder])
                namedFolder = namedFolder || IsDir(tree + rel);
            std::string winner;
            if (!truth.empty()) {
                for (const std::string& candidate : {target, aside, staged})
                    if (winner.empty() && SameContent(candidate, truth))
                        winner = candidate;
            }
            // Where the named version has a folder, a folder: the one in place, else the old one set
            // aside (a file went in its place); otherwise what was there before the install.
            if (winner.empty() && namedFolder && IsDir(target))
                winner = target;
            else if (winner.empty() && namedFolder && IsDir(aside))
                winner = aside;
            else if (winner.empty())
                winner = Exists(aside) ? aside : target;
            if (winner != target && Exists(winner)) {
                // What stands in the winner's place is of the other kind, or of the version not named.
                if (IsDir(target) || (IsDir(winner) && Exists(target)))
                    QvaCore::RemoveDirectory(target);
                if (rename(winner.c_str(), target.c_str()) == 0)
                    ++(winner == aside ? done.restored : done.staged);
            }
            if (Exists(aside) && QvaCore::RemoveDirectory(aside))
                ++done.aside;
            if (Exists(staged) && unlink(staged.c_str()) == 0)
                ++done.staged;
            done.folders.insert(folder);
            KillPoint("recover-leftover", ++leftovers);
        }
        // Files of a version the product file does not name, in place with that version's bytes: the
        // new files of an install that did not commit, or the old files of one that did. Where no version
        // is whole, which one the folder holds is not known: nothing goes.
        if (unproven.count(folder))
            continue;
        for (const std::string& tree : unnamed[folder]) {
            std::vector<std::string> files, dirs;
            Walk(tree, "", files, dirs);
            for (const std::string& rel : files)
                if (truthOf(rel).empty() && SameContent(folder + rel, tree + rel) &&
                    unlink((folder + rel).c_str()) == 0) {
                    ++done.dropped;
                    done.folders.insert(folder);
                    KillPoint("recover-drop", ++drops);
                }
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                bool kept = false;
                for (const std::string& t : named[folder])
                    kept = kept || IsDir(t + *it);
                if (!kept)
                    rmdir((folder + *it).c_str());  // only when nothing else is in it
            }
        }
    }
}

bool CInstallTransaction::SnapshotCut() const
{
    // A snapshot is copied under a name of its own and takes its name only once it is whole, before
    // anything of the update is unpacked or installed, and an install's journal is written after it:
    // one found with a journal, or with an install's staged or set-aside files, is whole. One copied
    // in place by an earlier version of the agent may have been cut by a stop: a file of the library
    // folder that it lacks, and that no install placed (it is no unpacked version's file), is one the
    // stop kept it from copying. Such a snapshot holds no product file whether or not there was one.
    if (Exists(m_JournalFile) || !LeftoverBases(m_LibDir, true).empty() || !LeftoverBases(m_QvmDir + "/", false).empty())
        return false;
    std::vector<std::string> trees;
    const std::string resource = m_LibDir + "resource/";
    for (const std::string& component : Entries(resource))
        for (const std::string& v : Entries(resource + component))
            if (IsDir(resource + component + "/" + v))
                trees.push_back(resource + component + "/" + v + "/");
    std::vector<std::string> files, dirs;
    Walk(m_LibDir, "", files, dirs);
    for (const std::string& f : files) {
        if (f.compare(0, 9, "resource/") == 0 || f == "product.xml" || EndsWith(f, ".tmp") ||
            EndsWith(f, CInstallJournal::kCopy) || Exists(GetSnapshotDirectory() + "/" + f))
            continue;
        bool placed = false;
        for (const std::string& tree : trees)
            placed = placed || SameContent(m_LibDir + f, tree + f);
        if (!placed)
            return true;
    }
    return false;
}

bool CInstallTransaction::ProductFileLost() const
{
    // There was one: a damaged one is there, the update's snapshot holds one, an install went in (it
    // made the rollback copy), or, outside an update, an unpacked version is there (a rollback brings
    // back the folder of an install, without its copy). Before the first install there is none, and
    // that is no damage.
    if (LoadProductInfo())
        return false;
    if (Exists(m_ProductFile) || Exists(GetSnapshotDirectory() + "/product.xml") || HasRollback())
        return true;
    if (Exists(GetSnapshotDirectory()) && !SnapshotCut())
        return false;
    const std::string resource = m_LibDir + "resource/";
    for (const std::string& component : Entries(resource))
        for (const std::string& v : Entries(resource + component))
            if (IsVersion(v) && IsDir(resource + component + "/" + v))
                return true;
    return false;
}

std::unique_ptr<GFRpc::CProductInformation> CInstallTransaction::RebuildProductInfo(std::set<std::string>& unproven,
                                                                                    std::string& basis)
{
    // The components and versions before this update are its snapshot's; without one, the components
    // of the rollback copy's product file, else of the first-install one.
    // (A snapshot a stop cut while it was copied says nothing of what was installed before.)
    const bool snapshot = IsDir(GetSnapshotDirectory()) && !SnapshotCut();
    auto info = snapshot ? ReadProductFile(GetSnapshotDirectory() + "/product.xml") : nullptr;
    bool preferNamed = info != nullptr;
    basis = "the update's snapshot";
    if (!info) {
        info = ReadProductFile(GetRollbackDirectory() + "/product.xml");
        basis = "the rollback copy";
    }
    if (!info) {
        info = FirstInstallProductInfo();
        if (!info)
            return nullptr;
        basis = "the first-install product";
        // No copy holds a product file, no install ever went in (none made the rollback copy) and an
        // install was under way: nothing was installed before it.
        bool staged = false;
        for (const std::string& folder : {m_LibDir, m_QvmDir + "/"})
            for (const std::string& base : LeftoverBases(folder, folder == m_LibDir))
                staged = staged || Exists(CInstallJournal::Staged(folder + base));
        preferNamed = !HasRollback() && (snapshot || Exists(m_JournalFile) || staged);
    }
    for (const auto& products : info->products)
        for (const auto& p : products->products) {
            p->directory = m_LibDirNoSlash;
            for (const auto& c : p->components->items) {
                const std::string root = m_LibDir + "resource/c" + std::to_string(c->componentClass.value_or(0)) +
                                         "t" + std::to_string(c->type.value_or(0)) + "/";
                const std::string folder = InstallFolderOf(c->type.value_or(0));
                // Each unpacked version: whether every file of it is there with its bytes (in its
                // place, set aside or staged beside it, or inside a folder set aside), and how many
                // are in their place.
                struct SCandidate {
                    std::string version;
                    bool whole = true;
                    size_t inPlace = 0;
                };
                std::vector<SCandidate> candidates;
                for (const std::string& v : Entries(root)) {
                    if (!IsVersion(v) || !IsDir(root + v))
                        continue;
                    SCandidate k{v};
                    std::vector<std::string> files, dirs;
                    Walk(root + v + "/", "", files, dirs);
                    for (const std::string& f : files) {
                        const std::string truth = root + v + "/" + f, target = folder + f;
                        if (SameContent(target, truth)) {
                            ++k.inPlace;
                            continue;
                        }
                        bool there = SameContent(CInstallJournal::Aside(target), truth) ||
                                     SameContent(CInstallJournal::Staged(target), truth);
                        for (size_t slash = f.find('/'); !there && slash != std::string::npos;
                             slash = f.find('/', slash + 1))
                            there = SameContent(CInstallJournal::Aside(folder + f.substr(0, slash)) + f.substr(slash),
                                                truth);
                        k.whole = k.whole && there;
                    }
                    candidates.push_back(k);
                }
                // The version named before the update where it is whole (no unpacked files, here nor in
                // the snapshot: nothing of the component was installed); else the whole version with
                // most files in place; else, none being whole, the one with most in place, and nothing
                // of the others is removed. A version the snapshot holds unpacked was installed: an
                // install that went past its finish gave its unpacked files back.
                const bool namedCopied = snapshot && IsDir(GetSnapshotDirectory() + "/resource/c" +
                                                           std::to_string(c->componentClass.value_or(0)) + "t" +
                                                           std::to_string(c->type.value_or(0)) + "/" + c->version);
                const SCandidate* pick = nullptr;
                if (preferNamed) {
                    if (!IsDir(root + c->version) && !namedCopied) {
                        c->path.reset();
                        continue;
                    }
                    for (const SCandidate& k : candidates)
                        if (k.version == c->version && k.whole)
                            pick = &k;
                }
                for (const SCandidate& k : candidates)
                    if (!pick || (!pick->whole && k.whole) || (pick->whole == k.whole && k.inPlace > pick->inPlace &&
                                                               !(preferNamed && pick->version == c->version)))
                        pick = &k;
                if (!pick) {
                    if (namedCopied)
                        unproven.insert(folder);
                    else if (!IsDir(root + c->version))
                        c->path.reset();
                    continue;
                }
                if (!pick->whole)
                    unproven.insert(folder);
                c->version = pick->version;
                c->path = root + pick->version;
            }
        }
    return info;
}

// At start, before the library is loaded (it may itself be the component that was cut off), and
// before an update that finds an install's leftovers. An install found cut off is finished when the
// product file already names its new version (the product file is written only once every new file
// is in place) and undone otherwise. Without a journal to follow (missing, damaged, or naming what
// is not installed) the files themselves decide: every install folder is brought to the versions the
// product file names. A product file that does not read, or is missing where an install has been, is
// put back from the copy made before the update when the journal shows that copy whole, else
// rebuilt from the snapshot's components and the versions the files make whole. Folders that a
// replacement was renaming are put back, the snapshot becomes the rollback copy when an install had
// begun (its journal is written after the snapshot is whole), else it goes; unpacked versions that
// no component names go; the event says what was done and what each component holds.
bool CInstallTransaction::RecoverInstall(const std::function<void(QvaCore::LogLevel, const std::string&)>& report)
{
    FinishCutOffRollback();
    for (const SFolder& f : UpdateFolders())
        if (Exists(f.snapshot + kPart))
            QvaCore::RemoveDirectory(f.snapshot + kPart);  // a snapshot a stop cut while it was copied
    for (const SFolder& f : UpdateFolders())
        for (const std::string& target : {f.live, f.rollback}) {
            const std::string backup = target + "_repl";
            if (!Exists(backup))
                continue;
            if (!Exists(target) && rename(backup.c_str(), target.c_str()) == 0)
                QvaCore::LogWarning("Replacement of %.256s cut off: the old folder is back", target.c_str());
            else
                QvaCore::RemoveDirectory(backup);
            KillPoint("recover-repl");
        }
    bool present = false;
    CInstallJournal journal;
    // A journal only ever names one of the folders an update writes, and paths inside it.
    auto inside = [](const std::string& name) {
        if (name.empty() || name.front() == '/')
            return false;
        for (size_t start = 0; start <= name.size();) {
            const size_t end = std::min(name.find('/', start), name.size());
            if (name.compare(start, end - start, "..") == 0 && end - start == 2)
                return false;
            start = end + 1;
        }
        return true;
    };
    bool readable = journal.Read(m_JournalFile, present) &&
                    (journal.install == m_LibDir || journal.install == m_QvmDir + "/");
    for (const auto& f : journal.files)
        readable = readable && inside(f.name);
    for (const auto* list : {&journal.made, &journal.remove, &journal.aside})
        for (const std::string& name : *list)
            readable = readable && inside(name);
    std::string reason;  // why the files decide, for the event
    if (present && !readable)
        reason = "Install journal not readable";
    auto info = LoadProductInfo();
    // A product file missing where an install has been is lost like one that does not read.
    const bool productMissing = !info && !Exists(m_ProductFile);
    const bool productDamaged = !info && ProductFileLost();
    const char* productReason = productMissing ? "product.xml missing" : "product.xml not readable";
    std::string held;
    bool named = false;
    if (readable && info)
        ForEachComponent(*info, [&](const GFRpc::CProductComponent& c) {
            if (!named && c.componentClass.value_or(0) == journal.cls && c.type.value_or(0) == journal.type) {
                held = c.version;
                named = true;
            }
        });
    if (readable && info && !named) {
        // Not a component of this agent: nothing of it is followed.
        reason = "Install journal names no installed component";
        readable = false;
    }
    if (readable && productDamaged) {
        reason = productReason;
        readable = false;
    }
    const bool snapshot = Exists(GetSnapshotDirectory());
    // What the components held before the update (none: it was the first install).
    const auto beforeUpdate = snapshot ? ReadProductFile(GetSnapshotDirectory() + "/product.xml") : nullptr;
    const bool suffixed = !LeftoverBases(m_LibDir, true).empty() || !LeftoverBases(m_QvmDir + "/", false).empty();
    if (!present && suffixed)
        reason = "Install journal missing";
    const bool fromFiles = !reason.empty() || productDamaged || (!present && snapshot);
    bool finished = false;
    std::string heldVersion;
    SRecovery done;
    std::string productNote;
    std::set<std::string> unproven;  // install folders where no version is whole: nothing is removed there
    bool restored = false;
    if (fromFiles) {
        if (productDamaged) {
            // With a journal the snapshot is whole: the folders as they were before the update.
            if (present && snapshot) {
                std::vector<std::pair<std::string, std::string>> pairs;
                for (const SFolder& f : UpdateFolders())
                    pairs.emplace_back(f.live, f.snapshot);
                std::string why;
                restored = replaceDirs(pairs, &why, "restore");
                KillPoint("recover-restored");
                if (restored)
                    info = LoadProductInfo();
                else
                    QvaCore::LogWarning("Recovery: the folders could not be put back as they were before the update "
                                        "(%.256s): the files on disk decide",
                                        why.c_str());
            }
            std::string basis;
            if (!info) {
                restored = false;
                info = RebuildProductInfo(unproven, basis);
            }
            productNote = restored ? "; product.xml put back with the folders as they were before the update"
                                   : "; product.xml rewritten from the installed files, with the components of " +
                                         basis;
            if (reason.find(productReason) == std::string::npos)
                reason = reason.empty() ? productReason : reason + ", " + productReason;
        }
        // Before the first install there is no product file: nothing is installed, and the files of
        // the version cut off on its way in go like any other's.
        if (!info)
            info = InstalledProductInfo();
        if (info)
            RecoverFromFiles(*info, unproven, done);
        // Before the first install there is no product file to write: nothing of any component is installed.
        bool nothingInstalled = productMissing && info && !restored;
        if (info)
            ForEachComponent(*info, [&](const GFRpc::CProductComponent& c) {
                nothingInstalled = nothingInstalled && (!c.path || c.path->empty());
            });
        if (nothingInstalled && !beforeUpdate && !HasRollback())
            productNote = "; nothing installed yet";
        else if (productDamaged && info && !SaveProductInfo(info.get()))
            productNote += std::string(" (not saved: ") + strerror(errno) + ")";
        KillPoint("recover-product");
        if (reason.empty() && (done.restored || done.staged || done.dropped || done.aside))
            reason = "Install journal missing";
    } else if (readable) {
        finished = named && held == journal.to && journal.from != journal.to;
        const auto start = std::chrono::steady_clock::now();
        if (finished) {
            FinishInstall(journal);
        } else {
            UndoInstall(journal);
            if (!named)
                held = journal.from;
        }
        QvaCore::LogTrace(kTrace, "FinishCutOffInstall() - %s %zu files in %lld ms", finished ? "finished" : "undone",
                          journal.files.size(),
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
        heldVersion = held;
    }
    // Temporary files of a journal or a product file cut off while they were written.
    unlink((m_JournalFile + ".tmp").c_str());
    unlink((m_ProductFile + ".tmp").c_str());
    // The library's unpacked files of a version that no component names: a failed or cut-off update
    // gives its space back.
    if (auto installed = info ? nullptr : InstalledProductInfo())
        RemoveExtraResources(*installed);
    else if (info)
        RemoveExtraResources(*info);
    KillPoint("recover-extra");
    // Components whose version is not the one before the update: their install went in.
    // (A snapshot without a product file may be one a stop cut while it was copied: it tells nothing.)
    std::string changed;
    if (snapshot && info && beforeUpdate)
        ForEachComponent(*info, [&](const GFRpc::CProductComponent& c) {
            if (!c.path || c.path->empty() || changed.size() >= 2000)
                return;
            bool same = false;
            if (beforeUpdate)
                ForEachComponent(*beforeUpdate, [&](const GFRpc::CProductComponent& b) {
                    same = same || (b.componentClass == c.componentClass && b.type == c.type && b.version == c.version);
                });
            if (!same)
                changed += "\nc" + std::to_string(c.componentClass.value_or(0)) + "t" +
                           std::to_string(c.type.value_or(0)) + " " + c.version.substr(0, 64);
        });
    // An install had begun (its journal is written once the snapshot is whole) where its journal, its
    // staged or set-aside files or its files in place are found, or a version the snapshot does not
    // name is installed: only then does the snapshot become the rollback copy. A product file lost
    // alone says nothing of the snapshot, which a stop may have cut while it was copied.
    const bool began = present || suffixed || !changed.empty() || done.restored || done.staged || done.dropped ||
                       done.aside;
    if (Exists(GetSnapshotDirectory()) && began)
        CreateRollback();
    else if (Exists(GetSnapshotDirectory()))
        CleanupSnapshot();
    KillPoint("recover-rollback");
    // The journal goes last: until then a stop finds it, and with it the proof that the snapshot was
    // whole, and the next start takes the recovery up again the same way.
    if (present) {
        CInstallJournal::Remove(m_JournalFile);
        KillPoint("recover-journal");
    }
    // What every component holds now, for the events.
    std::string holds;
    if (info)
        ForEachComponent(*info, [&](const GFRpc::CProductComponent& c) {
            if (c.platform.value_or(0) != -10 && holds.size() < 2000)
                holds += "\nc" + std::to_string(c.componentClass.value_or(0)) + "t" +
                         std::to_string(c.type.value_or(0)) + " " + c.version.substr(0, 64);
        });
    // The event comes last: what it names is in place.
    QvaCore::LogLevel level = QvaCore::LogLevel_Error;
    std::string event;
    const std::string install = std::to_string(static_cast<int>(ICF_E_INSTALL));
    if (!reason.empty()) {
        event = "9102|" + install + "|" + reason + ": recovered from the files on disk: " +
                std::to_string(done.restored) + " set-aside files put back, " + std::to_string(done.staged) +
                " staged files removed, " + std::to_string(done.dropped) +
                " files of a version not installed removed, " + std::to_string(done.aside) +
                " set-aside files of a replaced version removed" + productNote + holds;
    } else if (snapshot && !present && !changed.empty()) {
        // Its install went in whole; what came after it (the rollback copy, the journal's removal) did not.
        level = QvaCore::LogLevel_Info;
        event = "9100|Update cut off after its install" + changed;
    } else if (snapshot && !present) {
        // Cut off before any install began: every component holds what it held.
        event = "9102|" + install + "|Update cut off before its install" + holds;
    } else if (readable && finished) {
        level = QvaCore::LogLevel_Info;
        event = "9100|\n" + journal.Component() + " " + heldVersion.substr(0, 64) +
                ": install cut off, finished at start";
    } else if (readable) {
        event = "9102|" + install + "|Install cut off: " + journal.Component() + " holds " + heldVersion.substr(0, 64);
    } else {
        return false;
    }
    if (report)
        report(level, event);
    else
        QvaCore::LogText(level, event);
    return true;
}

std::vector<CInstallTransaction::SFolder> CInstallTransaction::UpdateFolders() const
{
    return {{m_LibDirNoSlash, GetSnapshotDirectory(), GetRollbackDirectory()},
            {m_QvmDir, m_QvmDir + "_copy", m_QvmDir + "_roll"}};
}

namespace {

// A snapshot under its name is whole: one that goes leaves that name first (for the name with kPart,
// which a start removes), so that a stop while its files go never leaves a part of it that a recovery
// would put back, or make the rollback copy, as the folders before the update. False, with errno set,
// where it could not be renamed: it stays whole under its name.
bool DropSnapshot(const std::string& snapshot)
{
    const std::string part = snapshot + kPart;
    if (Exists(part))
        QvaCore::RemoveDirectory(part);
    if (Exists(snapshot) && rename(snapshot.c_str(), part.c_str()) != 0) {
        const int error = errno;
        QvaCore::LogError("Snapshot %.256s not removed: %s", snapshot.c_str(), strerror(error));
        errno = error;
        return false;
    }
    size_t n = 0;
    for (const std::string& name : Entries(part)) {
        QvaCore::RemoveDirectory(part + "/" + name);
        KillPoint("snapshot-drop", ++n);
    }
    QvaCore::RemoveDirectory(part);
    return true;
}

}  // namespace

bool CInstallTransaction::CreateSnapshot(std::string* why)
{
    // Each copy is made under a name of its own and renamed once whole, the library directory's last:
    // a snapshot found under its name is whole, with every other folder's beside it.
    const std::vector<SFolder> folders = UpdateFolders();
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        QvaCore::LogTrace(kTrace, "CreateSnapshot() - %.128s", f->snapshot.c_str());
        const std::string part = f->snapshot + kPart;
        if (Exists(f->snapshot) || Exists(part)) {
            QvaCore::LogTrace(kTrace, "CreateSnapshot() - %.128s already exists. Removing.", f->snapshot.c_str());
            if (!DropSnapshot(f->snapshot)) {
                const std::string reason = f->snapshot + ": " + strerror(errno);
                QvaCore::LogError("CreateSnapshot() - failed %.256s", reason.c_str());
                if (why)
                    *why = reason;
                return false;
            }
        }
        // A folder the update has yet to create is kept as an empty one: a rollback empties it again.
        std::string reason;
        if (IsDir(f->live) ? !CopyFolder(part, f->live, reason) : mkdir(part.c_str(), 0700) != 0) {
            // Named as the snapshot it was to become.
            if (reason.compare(0, part.size(), part) == 0)
                reason = f->snapshot + reason.substr(part.size());
            else if (reason.empty())
                reason = f->snapshot + ": " + strerror(errno);
        } else if (rename(part.c_str(), f->snapshot.c_str()) != 0) {
            reason = f->snapshot + ": " + strerror(errno);
        }
        if (!reason.empty()) {
            QvaCore::LogError("CreateSnapshot() - failed %.256s", reason.c_str());
            CleanupSnapshot();
            if (why)
                *why = reason;
            return false;
        }
    }
    return true;
}

bool CInstallTransaction::CleanupSnapshot()
{
    bool ok = true;
    for (const SFolder& f : UpdateFolders()) {
        QvaCore::LogTrace(kTrace, "CleanupSnapshot() - %.128s", f.snapshot.c_str());
        ok = DropSnapshot(f.snapshot) && ok;
    }
    return ok;
}

bool CInstallTransaction::CreateRollback()
{
    bool ok = true;
    size_t n = 0;
    for (const SFolder& f : UpdateFolders()) {
        QvaCore::LogTrace(kTrace, "CreateRollback() - %.128s", f.rollback.c_str());
        ok = replaceDirs({{f.rollback, f.snapshot}}, nullptr, "keep", n++) && ok;
    }
    return ok;
}

bool CInstallTransaction::HasRollback() const { return IsDir(GetRollbackDirectory()); }

namespace {

// A folder that is the root of a mount (a bind mount over it too), which no rename moves.
bool IsMountPoint(const std::string& path)
{
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat st {}, up {};
    return lstat(path.c_str(), &st) == 0 && stat((path + "/..").c_str(), &up) == 0 && st.st_dev != up.st_dev;
}

// A rollback in place: the rollback copy is copied into the folder (kRollCopy) before anything
// changes; once committed, the folder's own entries go aside into kRollOld, the copy takes the name
// kRollPlacing, its entries move into the folder, and kRollOld goes last. The suffix is one no
// package may use.
constexpr const char* kRollCopy = "rollback.qvcopy";
constexpr const char* kRollPlacing = "rollback.place.qvcopy";
constexpr const char* kRollOld = "rollback.old.qvcopy";

// Moves every entry of the folder `from` into the folder `to`, the rollback's own folders aside,
// never over an entry of the same name; `step` names the test build's kill point for each. False with
// `why` (the path and the system's reason).
bool MoveEntries(const std::string& from, const std::string& to, const char* step, std::string& why)
{
    size_t n = 0;
    for (const std::string& name : Entries(from)) {
        if (name == kRollCopy || name == kRollPlacing || name == kRollOld)
            continue;
        const std::string source = from + "/" + name, target = to + "/" + name;
        int rc = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {  // a file system without it
            errno = EEXIST;
            rc = Exists(target) ? -1 : rename(source.c_str(), target.c_str());
        }
        if (rc != 0) {
            why = source + ": " + strerror(errno);
            return false;
        }
        if (step)
            KillPoint(step, ++n);
    }
    return true;
}

}  // namespace

std::vector<CInstallTransaction::SRollFolder> CInstallTransaction::RollbackFolders(bool cutOff) const
{
    // Every folder the update wrote; one kept before the manager components were covered has no copy.
    std::vector<SRollFolder> folders;
    for (const SFolder& f : UpdateFolders()) {
        const std::string in = f.live + "/";
        const bool inPlace = cutOff ? IsDir(in + kRollCopy) || IsDir(in + kRollPlacing) || IsDir(in + kRollOld)
                                    : IsDir(f.live) && IsMountPoint(f.live);
        if (f.live == m_LibDirNoSlash || IsDir(f.rollback) || inPlace || (cutOff && Exists(f.rollback + "_gone")))
            folders.push_back({f.live, f.rollback, inPlace});
    }
    return folders;
}

bool CInstallTransaction::RollBack(std::string* why)
{
    const std::vector<SRollFolder> folders = RollbackFolders(false);
    std::string failure;
    for (const SRollFolder& f : folders)
        if (!IsDir(f.roll))
            failure = f.roll + ": " + strerror(ENOENT);
    // A folder no rename can move gets its copy inside it first: until the commit nothing changed.
    for (const SRollFolder& f : folders)
        if (failure.empty() && f.inPlace) {
            QvaCore::RemoveDirectory(f.live + "/" + kRollCopy);
            CopyFolder(f.live + "/" + kRollCopy, f.roll, failure, true);
        }
    const std::string marker = RollbackMarker();
    if (failure.empty()) {
        KillPoint("rollback-copied");
        if (!QvaCore::WriteFileAtomic(marker, "rollback\n", 0600) || !QvaCore::SyncParentDirectory(marker))
            failure = marker + ": " + strerror(errno);
    }
    if (failure.empty()) {
        KillPoint("rollback-committed");
        if (ApplyRollback(folders, failure))
            return true;
    }
    for (const SRollFolder& f : folders)
        QvaCore::RemoveDirectory(f.live + "/" + kRollCopy);
    QvaCore::LogTrace(kTrace, "RollBack() - failed %.256s", failure.c_str());
    if (why)
        *why = failure;
    return false;
}

// Takes a committed rollback on from wherever it stands, so that it can be run again after a stop at
// any step: folders that are renamed first (a failure there is undone before any folder changed in
// place), then those replaced in place; the old content goes only once every folder holds its copy,
// and the commit marker last. On a failure everything goes back and the marker goes.
bool CInstallTransaction::ApplyRollback(const std::vector<SRollFolder>& folders, std::string& why)
{
    bool ok = true;
    for (const SRollFolder& f : folders) {
        if (f.inPlace || !ok || !Exists(f.roll))
            continue;  // a folder renamed already has no copy left
        const std::string backup = f.live + "_repl";
        if (Exists(f.live) && Exists(backup))
            QvaCore::RemoveDirectory(backup);  // an older replacement's
        if (Exists(f.live) && rename(f.live.c_str(), backup.c_str()) != 0) {
            why = f.live + ": " + strerror(errno);
            ok = false;
            continue;
        }
        KillPoint("rollback-set-aside");
        if (rename(f.roll.c_str(), f.live.c_str()) != 0) {
            why = f.roll + ": " + strerror(errno);
            ok = false;
            continue;
        }
        KillPoint("rollback-renamed");
    }
    for (const SRollFolder& f : folders) {
        if (!f.inPlace || !ok)
            continue;
        const std::string copy = f.live + "/" + kRollCopy, placing = f.live + "/" + kRollPlacing,
                          old = f.live + "/" + kRollOld;
        if (IsDir(copy)) {
            if (mkdir(old.c_str(), 0700) != 0 && errno != EEXIST) {
                why = old + ": " + strerror(errno);
                ok = false;
            } else if (!MoveEntries(f.live, old, "rollback-aside", why)) {
                ok = false;
            } else if (rename(copy.c_str(), placing.c_str()) != 0) {
                why = copy + ": " + strerror(errno);
                ok = false;
            }
        }
        if (ok && IsDir(placing)) {
            KillPoint("rollback-placing");
            if (!MoveEntries(placing, f.live, "rollback-place", why)) {
                ok = false;
            } else if (Exists(f.roll) && rename(f.roll.c_str(), (f.roll + "_gone").c_str()) != 0) {
                why = f.roll + ": " + strerror(errno);
                ok = false;
            } else {
                KillPoint("rollback-placed");
                rmdir(placing.c_str());
            }
        }
    }
    if (ok) {
        KillPoint("rollback-cleanup");
        for (const SRollFolder& f : folders) {
            QvaCore::RemoveDirectory(f.inPlace ? f.live + "/" + kRollOld : f.live + "_repl");
            QvaCore::RemoveDirectory(f.roll + "_gone");
        }
    } else {
        UndoRollback(folders);
    }
    unlink(RollbackMarker().c_str());
    QvaCore::SyncParentDirectory(RollbackMarker());
    return ok;
}

// Every folder back as it was before the rollback began, each from wherever its part of the rollback
// stands (the copies made in place stay, for the caller to remove).
void CInstallTransaction::UndoRollback(const std::vector<SRollFolder>& folders)
{
    std::string ignored;
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        if (f->inPlace) {
            const std::string copy = f->live + "/" + kRollCopy, placing = f->live + "/" + kRollPlacing,
                              old = f->live + "/" + kRollOld;
            if (IsDir(placing)) {
                MoveEntries(f->live, placing, nullptr, ignored);
                if (!Exists(f->roll))
                    rename((f->roll + "_gone").c_str(), f->roll.c_str());
                rename(placing.c_str(), copy.c_str());
            }
            if (IsDir(old) && MoveEntries(old, f->live, nullptr, ignored))
                rmdir(old.c_str());
            continue;
        }
        const std::string backup = f->live + "_repl";
        if (!Exists(f->roll) && Exists(f->live) && rename(f->live.c_str(), f->roll.c_str()) != 0)
            continue;
        if (Exists(backup) && !Exists(f->live))
            rename(backup.c_str(), f->live.c_str());
    }
}

// A rollback a stop cut off: finished where it was committed (it failing then, undone), else the
// copies it had begun inside folders go. Nothing of it is left either way.
void CInstallTransaction::FinishCutOffRollback()
{
    const std::vector<SRollFolder> folders = RollbackFolders(true);
    if (Exists(RollbackMarker())) {
        std::string why;
        if (ApplyRollback(folders, why))
            QvaCore::LogWarning("A rollback cut off by a stop was finished");
        else
            QvaCore::LogWarning("A rollback cut off by a stop could not be finished (%.256s): nothing of it stays",
                                why.c_str());
    }
    for (const SRollFolder& f : folders)
        if (f.inPlace)
            QvaCore::RemoveDirectory(f.live + "/" + kRollCopy);
}

bool replaceDirs(const std::vector<std::pair<std::string, std::string>>& targetsAndSources, std::string* why,
                 const char* step, size_t counted)
{
    auto fail = [&](const std::string& path, int error) {
        if (why)
            *why = path + ": " + strerror(error);
        return false;
    };
    for (const auto& [target, source] : targetsAndSources)
        if (!Exists(source))
            return fail(source, ENOENT);
    struct SDone {
        std::string base, source, backup;
        bool had;
    };
    std::vector<SDone> done;
    // Puts every folder replaced so far back: its new content back to its source, its old one in place.
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (rename(it->base.c_str(), it->source.c_str()) != 0)
                QvaCore::LogTrace(kTrace, "ReplaceDir() - failed rename %.128s back to %.128s", it->base.c_str(),
                                  it->source.c_str());
            else if (it->had)
                rename(it->backup.c_str(), it->base.c_str());
        }
    };
    for (const auto& [target, source] : targetsAndSources) {
        std::string base = target;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        const std::string backup = base + "_repl";
        if (Exists(backup))
            QvaCore::RemoveDirectory(backup);
        const bool had = Exists(base);
        if (had && rename(base.c_str(), backup.c_str()) != 0) {
            const int error = errno;
            QvaCore::LogTrace(kTrace, "ReplaceDir() - failed rename %.128s to %.128s", base.c_str(), backup.c_str());
            undo();
            return fail(base, error);
        }
        if (step)
            KillPoint((std::string(step) + "-aside").c_str(), counted + done.size() + 1);
        if (rename(source.c_str(), base.c_str()) != 0) {
            const int error = errno;
            QvaCore::LogTrace(kTrace, "ReplaceDir() - failed rename %.128s to %.128s", source.c_str(), base.c_str());
            if (had)
                rename(backup.c_str(), base.c_str());
            undo();
            return fail(source, error);
        }
        done.push_back({base, source, backup, had});
        if (step) {
            // Killed here, a start finds the target's old content under the backup's name and the new
            // one in place, or (at the step before) the target missing and its old content aside.
            KillPoint((std::string(step) + "-renamed").c_str(), counted + done.size());
        }
    }
    for (const SDone& d : done)
        if (d.had)
            QvaCore::RemoveDirectory(d.backup);
    return true;
}

bool replaceDir(const std::string& target, const std::string& source)
{
    return replaceDirs({{target, source}}, nullptr);
}

}  // namespace GFAgent

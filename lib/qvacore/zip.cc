#include "qvacore/zip.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace QvaCore {

namespace {

// A libzip source over a buffer or a file, which also reports the entry's text flag (libzip has
// no other way to set it).
struct EntrySource {
    std::string data;
    std::string path; // read from here when not empty
    bool text = false;
    int fd = -1;
    size_t pos = 0;
    zip_error_t error;

    EntrySource() { zip_error_init(&error); }
    ~EntrySource()
    {
        if (fd >= 0)
            ::close(fd);
        zip_error_fini(&error);
    }

    zip_int64_t Handle(void* buf, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            pos = 0;
            if (!path.empty()) {
                if (fd >= 0)
                    ::close(fd);
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) {
                    zip_error_set(&error, ZIP_ER_OPEN, errno);
                    return -1;
                }
            }
            return 0;
        case ZIP_SOURCE_READ:
            if (fd >= 0) {
                ssize_t n;
                do
                    n = ::read(fd, buf, len);
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno);
                    return -1;
                }
                return n;
            } else {
                size_t n = std::min<size_t>(len, data.size() - pos);
                std::memcpy(buf, data.data() + pos, n);
                pos += n;
                return static_cast<zip_int64_t>(n);
            }
        case ZIP_SOURCE_CLOSE:
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t))
                return -1;
            auto* st = static_cast<zip_stat_t*>(buf);
            zip_stat_init(st);
            if (path.empty()) {
                st->size = data.size();
                st->valid |= ZIP_STAT_SIZE;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (len < sizeof(zip_file_attributes_t))
                return -1;
            auto* a = static_cast<zip_file_attributes_t*>(buf);
            a->valid |= ZIP_FILE_ATTRIBUTES_ASCII;
            a->ascii = text ? 1 : 0;
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, buf, len);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    static zip_int64_t Callback(void* ud, void* buf, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        return static_cast<EntrySource*>(ud)->Handle(buf, len, cmd);
    }
};

std::string ZipErrorText(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Creates the directories of `rel` below `root` (each step checked not to be a symbolic link).
bool MakeParents(const fs::path& root, const fs::path& rel)
{
    fs::path cur = root;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (std::next(it) == rel.end())
            break;
        cur /= *it;
        struct stat st;
        if (::lstat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

bool IsSafeZipEntryName(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos)
        return false;
    // Control characters (NUL, a line break, DEL) have no place in a file name.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

CZipWriter::~CZipWriter() { Discard(); }

bool CZipWriter::Fail(const std::string& what)
{
    m_error = what + ": " + (m_zip ? zip_strerror(m_zip) : "no archive open");
    return false;
}

bool CZipWriter::Open(const std::string& path)
{
    Discard();
    int err = 0;
    m_zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!m_zip) {
        m_error = path + ": " + ZipErrorText(err);
        return false;
    }
    return true;
}

bool CZipWriter::SetEntryAttributes(int64_t index, uint32_t mode, time_t mtime, const std::string& comment)
{
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(m_zip, idx, ZIP_CM_DEFLATE, 9) != 0)
        return Fail("compression");
    if (zip_file_set_external_attributes(m_zip, idx, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
        return Fail("attributes");
    if (zip_file_set_mtime(m_zip, idx, mtime ? mtime : ::time(nullptr), 0) != 0)
        return Fail("time");
    if (!comment.empty() &&
        zip_file_set_comment(m_zip, idx, comment.data(), static_cast<zip_uint16_t>(std::min<size_t>(comment.size(), 0xFFFF)),
                             ZIP_FL_ENC_UTF_8) != 0)
        return Fail("comment");
    return true;
}

bool CZipWriter::AddBuffer(std::string_view name, std::string data, const CZipEntryOptions& opt)
{
    if (!m_zip)
        return Fail("add");
    auto* src = new EntrySource;
    src->data = std::move(data);
    src->text = opt.text;
    zip_source_t* zs = zip_source_function(m_zip, &EntrySource::Callback, src);
    if (!zs) {
        delete src;
        return Fail(std::string(name));
    }
    zip_int64_t idx = zip_file_add(m_zip, std::string(name).c_str(), zs, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(zs);
        return Fail(std::string(name));
    }
    return SetEntryAttributes(idx, S_IFREG | (opt.mode & 07777), opt.mtime, opt.comment);
}

bool CZipWriter::AddFile(std::string_view name, const std::string& path, const CZipEntryOptions* opt)
{
    if (!m_zip)
        return Fail("add");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = path + ": not a readable regular file";
        return false;
    }
    auto* src = new EntrySource;
    src->path = path;
    src->text = opt && opt->text;
    zip_source_t* zs = zip_source_function(m_zip, &EntrySource::Callback, src);
    if (!zs) {
        delete src;
        return Fail(path);
    }
    zip_int64_t idx = zip_file_add(m_zip, std::string(name).c_str(), zs, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(zs);
        return Fail(path);
    }
    uint32_t mode = opt && opt->mode ? opt->mode : (st.st_mode & 07777);
    time_t mtime = opt && opt->mtime ? opt->mtime : st.st_mtime;
    return SetEntryAttributes(idx, S_IFREG | mode, mtime, opt ? opt->comment : std::string());
}

bool CZipWriter::AddDirectory(std::string_view name, const CZipEntryOptions& opt)
{
    if (!m_zip)
        return Fail("add");
    std::string n(name);
    if (n.empty() || n.back() != '/')
        n += '/';
    zip_int64_t idx = zip_dir_add(m_zip, n.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0)
        return Fail(n);
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_file_set_external_attributes(m_zip, i, 0, ZIP_OPSYS_UNIX, (S_IFDIR | (opt.mode ? opt.mode : 0755)) << 16) != 0 ||
        zip_file_set_mtime(m_zip, i, opt.mtime ? opt.mtime : ::time(nullptr), 0) != 0)
        return Fail(n);
    return true;
}

bool CZipWriter::SetComment(std::string_view comment)
{
    if (!m_zip || zip_set_archive_comment(m_zip, comment.data(), static_cast<zip_uint16_t>(std::min<size_t>(comment.size(), 0xFFFF))) != 0)
        return Fail("archive comment");
    return true;
}

bool CZipWriter::Close()
{
    if (!m_zip)
        return Fail("close");
    if (zip_close(m_zip) != 0) {
        Fail("close");
        zip_discard(m_zip);
        m_zip = nullptr;
        return false;
    }
    m_zip = nullptr;
    return true;
}

void CZipWriter::Discard()
{
    if (m_zip)
        zip_discard(m_zip);
    m_zip = nullptr;
}

bool Zip(const std::string& zipFile, const std::string& sourceDir, ZipCallback callback, void* user, std::string* error)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(sourceDir, ec), end;
    if (ec) {
        SetError(error, sourceDir + ": " + ec.message());
        return false;
    }
    CZipWriter w;
    if (!w.Open(zipFile)) {
        SetError(error, w.Error());
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            SetError(error, sourceDir + ": " + ec.message());
            return false;
        }
        std::string rel = "/" + it->path().lexically_relative(sourceDir).generic_string();
        bool dir = it->is_directory(ec) && !it->is_symlink(ec);
        if (!dir && !(it->is_regular_file(ec) && !it->is_symlink(ec)))
            continue;
        // A name no extraction would take (a control character in it) is never written.
        if (!IsSafeZipEntryName(rel.substr(1))) {
            if (dir)
                it.disable_recursion_pending();
            continue;
        }
        GFZipAction a = callback ? callback(user, rel) : GFZipActionAdd;
        if (a == GFZipActionStop) {
            SetError(error, "stopped at " + rel);
            return false;
        }
        if (a == GFZipActionSkip) {
            if (dir)
                it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue; // gone meanwhile
        bool ok;
        if (dir) {
            CZipEntryOptions o;
            o.mode = st.st_mode & 07777;
            o.mtime = st.st_mtime;
            ok = w.AddDirectory(rel.substr(1), o);
        } else {
            ok = w.AddFile(rel.substr(1), it->path().string());
        }
        if (!ok) {
            SetError(error, w.Error());
            return false;
        }
    }
    if (!w.Close()) {
        SetError(error, w.Error());
        return false;
    }
    return true;
}

bool Unzip(const std::string& zipFile, const std::string& targetDir, UnzipCallback callback, void* user,
           std::string* error)
{
    int err = 0;
    std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(zipFile.c_str(), ZIP_RDONLY, &err), zip_discard);
    if (!za) {
        SetError(error, zipFile + ": " + ZipErrorText(err));
        return false;
    }
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name || !IsSafeZipEntryName(name)) {
            SetError(error, zipFile + ": unsafe entry name \"" + std::string(name ? name : "") + "\"");
            return false;
        }
        // Only files and directories: a link (or a device) recorded by a Unix zipper is refused whole.
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        const bool fromUnix =
            zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
            opsys == ZIP_OPSYS_UNIX;
        const zip_uint32_t type = (attr >> 16) & S_IFMT;
        if (fromUnix && type != 0 && type != S_IFREG && type != S_IFDIR) {
            SetError(error, zipFile + ": entry \"" + name + "\" is not a file or directory");
            return false;
        }
    }
    fs::path root(targetDir);
    std::vector<char> buf(64 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto idx = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za.get(), idx, 0, &st) != 0) {
            SetError(error, zip_strerror(za.get()));
            return false;
        }
        CZipEntry e;
        e.name = st.name;
        e.size = st.size;
        e.mtime = st.mtime;
        e.isDirectory = !e.name.empty() && e.name.back() == '/';
        zip_uint8_t opsys;
        zip_uint32_t attr;
        e.mode = e.isDirectory ? 0755 : 0644;
        if (zip_file_get_external_attributes(za.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
            (attr >> 16) != 0)
            e.mode = (attr >> 16) & 0755;  // never group- or world-writable, never set-id
        zip_uint32_t clen = 0;
        if (const char* c = zip_file_get_comment(za.get(), idx, &clen, 0))
            e.comment.assign(c, clen);
        if (callback && !callback(user, e)) {
            SetError(error, "stopped at " + e.name);
            return false;
        }
        fs::path rel(e.name);
        if (!MakeParents(root, e.isDirectory ? rel / "x" : rel)) {
            SetError(error, e.name + ": cannot create its directory");
            return false;
        }
        fs::path out = root / rel;
        if (e.isDirectory)
            continue;
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetError(error, out.string() + ": " + std::strerror(errno));
            return false;
        }
        zip_file_t* zf = zip_fopen_index(za.get(), idx, 0);
        bool ok = zf != nullptr;
        uint64_t total = 0;
        while (ok) {
            zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            total += static_cast<uint64_t>(n);
            for (zip_int64_t off = 0; off < n && ok;) {
                ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR)
                    continue;
                ok = w > 0;
                off += w;
            }
        }
        std::string why = zf ? zip_file_strerror(zf) : zip_strerror(za.get());
        if (zf)
            zip_fclose(zf);
        ok = ok && total == e.size;
        ::fchmod(fd, e.mode);
        struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
        ::futimens(fd, times);
        if (::close(fd) != 0)
            ok = false;
        if (!ok) {
            SetError(error, e.name + ": " + why);
            return false;
        }
    }
    // Directory times last, after their contents were written.
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 && st.name[0] &&
            st.name[std::strlen(st.name) - 1] == '/') {
            struct timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
            ::utimensat(AT_FDCWD, (root / st.name).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    return true;
}

} // namespace QvaCore

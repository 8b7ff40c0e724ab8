#include "qvacore/zip.h"

#include "qvacore/Util.h"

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
    std::unique_ptr<CZipEntryReader> reader; // else from here when set
    dev_t dev = 0;    // the file found at `path` when it was added
    ino_t ino = 0;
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
                // The file added, and nothing else: no link followed, no FIFO or device waited on,
                // and not another file put at its name since.
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
                if (fd < 0) {
                    zip_error_set(&error, ZIP_ER_OPEN, errno);
                    return -1;
                }
                struct stat st;
                if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
                    ::close(fd);
                    fd = -1;
                    zip_error_set(&error, ZIP_ER_OPEN, ENOENT);
                    return -1;
                }
            } else if (reader) {
                reader->Close();
                if (!reader->Open()) {
                    zip_error_set(&error, ZIP_ER_OPEN, errno ? errno : EIO);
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
            } else if (reader) {
                const int64_t n = reader->Read(buf, static_cast<size_t>(len));
                if (n < 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno ? errno : EIO);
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
            if (reader)
                reader->Close();
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t))
                return -1;
            auto* st = static_cast<zip_stat_t*>(buf);
            zip_stat_init(st);
            if (path.empty() && !reader) {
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
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}


// Code page 437, the zip format's reading of a name not flagged UTF-8: bytes 0x80-0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// True when `s` is UTF-8 by the standard's rules: no overlong form, no surrogate, nothing above
// U+10FFFF, no stray or missing continuation byte.
bool IsStrictUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        const size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Utf8SequenceLength(s, i, &cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// The Info-ZIP field that gives an entry a second, UTF-8 name.
constexpr uint16_t kUnicodePathField = 0x7075;
constexpr uint16_t kUtf8Flag = 0x800;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

bool ReadAt(int fd, uint64_t offset, size_t n, std::string& out)
{
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// An entry of the central directory as its bytes have it: libzip reports neither the UTF-8 flag nor
// the second name of the Unicode path field (it takes that one for the entry's name, where it can).
struct RawEntry {
    std::string name;
    bool utf8 = false;
    bool secondName = false;
    uint32_t crc = 0;
};

// The central directory that ends the archive, read by its own end record (or the zip64 one).
bool ReadCentralDirectory(const std::string& path, std::vector<RawEntry>& entries)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 22)
        return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t tailStart = size > 22 + 0xFFFF ? size - 22 - 0xFFFF : 0;
    std::string tail;
    if (!ReadAt(fd, tailStart, size - tailStart, tail))
        return false;
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    // The last end record whose comment reaches no further than the archive.
    size_t at = tail.size() - 22 + 1;
    while (true) {
        if (at == 0)
            return false;
        --at;
        if (Le32(t + at) == 0x06054B50 && at + 22 + Le16(t + at + 20) <= tail.size())
            break;
    }
    uint64_t count = Le16(t + at + 10), cdSize = Le32(t + at + 12), cdOffset = Le32(t + at + 16);
    if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
        const uint64_t eocd = tailStart + at;
        std::string loc, rec;
        if (eocd < 20 || !ReadAt(fd, eocd - 20, 20, loc) ||
            Le32(reinterpret_cast<const unsigned char*>(loc.data())) != 0x07064B50)
            return false;
        const uint64_t recAt = Le64(reinterpret_cast<const unsigned char*>(loc.data()) + 8);
        if (!ReadAt(fd, recAt, 56, rec))
            return false;
        const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
        if (Le32(r) != 0x06064B50)
            return false;
        count = Le64(r + 32);
        cdSize = Le64(r + 40);
        cdOffset = Le64(r + 48);
    }
    if (cdOffset > size || cdSize > size - cdOffset || count > cdSize / 46)
        return false;
    std::string cd;
    if (!ReadAt(fd, cdOffset, static_cast<size_t>(cdSize), cd))
        return false;
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    size_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (cd.size() - pos < 46 || Le32(c + pos) != 0x02014B50)
            return false;
        const size_t nameLen = Le16(c + pos + 28), extraLen = Le16(c + pos + 30), commentLen = Le16(c + pos + 32);
        if (cd.size() - pos - 46 < nameLen + extraLen + commentLen)
            return false;
        RawEntry e;
        e.utf8 = (Le16(c + pos + 8) & kUtf8Flag) != 0;
        e.crc = Le32(c + pos + 16);
        e.name.assign(cd, pos + 46, nameLen);
        for (size_t x = pos + 46 + nameLen, end = x + extraLen; x + 4 <= end;) {
            const uint16_t id = Le16(c + x), len = Le16(c + x + 2);
            e.secondName = e.secondName || id == kUnicodePathField;
            x += 4 + len;
        }
        entries.push_back(std::move(e));
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

// Decides what entry `idx`'s name means, from its bytes as the central directory has them: UTF-8 when
// the entry is flagged UTF-8 (and then it must be valid UTF-8), otherwise code page 437, as the zip
// format has it. libzip's own reading guesses UTF-8 for any byte pattern that looks like it (overlong
// forms and surrogates too) and takes the name a Unicode path field gives a second time; neither is
// used. An entry with such a second name is refused: readers disagree on which of its names holds.
bool EntryName(zip_t* za, zip_uint64_t idx, const RawEntry& raw, std::string* name, std::string* why)
{
    // A name ends at a NUL, as every reader takes it.
    const std::string bytes = raw.name.substr(0, raw.name.find('\0'));
    if (raw.secondName) {
        *why = "entry \"" + bytes + "\" has a second name";
        return false;
    }
    // libzip must be reading the same directory: the same name, the same checksum.
    const char* libName = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    if (!libName || bytes != libName || zip_stat_index(za, idx, ZIP_FL_UNCHANGED, &st) != 0 ||
        !(st.valid & ZIP_STAT_CRC) || st.crc != raw.crc) {
        *why = "entry \"" + bytes + "\" does not read the same twice";
        return false;
    }
    if (raw.utf8) {
        if (!IsStrictUtf8(bytes)) {
            *why = "entry \"" + bytes + "\" is flagged UTF-8 but is not";
            return false;
        }
        *name = bytes;
        return true;
    }
    name->clear();
    for (unsigned char ch : bytes)
        AppendUtf8(*name, ch < 0x80 ? ch : kCp437High[ch - 0x80]);
    return true;
}

// Adds an entry read from `src`, which the archive owns from here on (freed also when the add fails);
// the entry's index, or -1.
zip_int64_t AddEntrySource(zip_t* za, std::string_view name, EntrySource* src)
{
    zip_source_t* zs = zip_source_function(za, &EntrySource::Callback, src);
    if (!zs) {
        delete src;
        return -1;
    }
    zip_int64_t idx = zip_file_add(za, std::string(name).c_str(), zs, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0)
        zip_source_free(zs);
    return idx;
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
    zip_int64_t idx = AddEntrySource(m_zip, name, src);
    if (idx < 0)
        return Fail(std::string(name));
    return SetEntryAttributes(idx, S_IFREG | (opt.mode & 07777), opt.mtime, opt.comment);
}

bool CZipWriter::AddReader(std::string_view name, std::unique_ptr<CZipEntryReader> reader, const CZipEntryOptions& opt)
{
    if (!m_zip)
        return Fail("add");
    if (!reader) {
        m_error = std::string(name) + ": no reader";
        return false;
    }
    auto* src = new EntrySource;
    src->reader = std::move(reader);
    src->text = opt.text;
    zip_int64_t idx = AddEntrySource(m_zip, name, src);
    if (idx < 0)
        return Fail(std::string(name));
    return SetEntryAttributes(idx, S_IFREG | (opt.mode & 07777), opt.mtime, opt.comment);
}

bool CZipWriter::AddFile(std::string_view name, const std::string& path, const CZipEntryOptions* opt)
{
    if (!m_zip)
        return Fail("add");
    struct stat st;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0)
        ::close(fd);
    if (!regular) {
        m_error = path + ": not a readable regular file";
        return false;
    }
    auto* src = new EntrySource;
    src->path = path;
    src->dev = st.st_dev;
    src->ino = st.st_ino;
    src->text = opt && opt->text;
    zip_int64_t idx = AddEntrySource(m_zip, name, src);
    if (idx < 0)
        return Fail(path);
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
    std::vector<RawEntry> raw;
    if (!ReadCentralDirectory(zipFile, raw) || raw.size() != static_cast<uint64_t>(std::max<zip_int64_t>(count, 0))) {
        SetError(error, zipFile + ": the central directory does not read the same twice");
        return false;
    }
    // Every name is read and decided once, here; the checks and the extraction use that one name.
    std::vector<std::string> names(raw.size());
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string& name = names[static_cast<size_t>(i)];
        std::string why;
        if (!EntryName(za.get(), static_cast<zip_uint64_t>(i), raw[static_cast<size_t>(i)], &name, &why)) {
            SetError(error, zipFile + ": " + why);
            return false;
        }
        if (!IsSafeZipEntryName(name)) {
            SetError(error, zipFile + ": unsafe entry name \"" + name + "\"");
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
        e.name = names[idx];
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
            SetError(error, e.name + ": cannot create its directory: " + std::strerror(errno));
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
        int writeError = 0;  // what the file system said, where it refused the bytes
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
                if (!ok)
                    writeError = w < 0 ? errno : EIO;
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
        if (::close(fd) != 0) {
            ok = false;
            writeError = writeError ? writeError : errno;
        }
        if (!ok) {
            SetError(error, writeError ? out.string() + ": " + std::strerror(writeError) : e.name + ": " + why);
            return false;
        }
    }
    // Directory times last, after their contents were written.
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        zip_stat_t st;
        if (!name.empty() && name.back() == '/' && zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0) {
            struct timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
            ::utimensat(AT_FDCWD, (root / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    return true;
}

} // namespace QvaCore

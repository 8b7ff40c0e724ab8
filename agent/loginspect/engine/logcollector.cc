// The log collector: follows the configured files, notices rotation, truncation, vanished and
// date-named files, and cuts records out of each stream with the reader of its format.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lorix.h"

// Records are cut to the message size on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

int lorix_pass_wait_ms = 0;
int lorix_check_period = 65;
uint64_t lorix_pass_budget = 64ull << 20;
void (*lorix_after_pass)(void) = nullptr;
void (*lorix_within_pass)(void) = nullptr;

namespace {

logreader* logff = nullptr;
int n_entries = 0;
int loop_timeout = 2;
int open_file_attempts = 8;
int _cday = 0;
char djb_host[512];

constexpr int kLineMax = 5888;
constexpr int kMsgMax = 6144;

const char* kNoticeLocation = "lorix-logcollector";

void within_pass() {
    if (lorix_within_pass) lorix_within_pass();
}

void close_entry(int i) {
    if (logff[i].fp) _gf_fclose(logff[i].fp);
    logff[i].fp = nullptr;
}

void notice(const char* fmt, const char* file) {
    char msg[kMsgMax];
    snprintf(msg, sizeof msg, fmt, file);
    SendMSG(0, msg, kNoticeLocation, '1');
}

// ---- the followed stream ----------------------------------------------------------------------
// A file name is a notice, not a fact: rotation renames, copies and truncates behind it. Each entry
// keeps the first bytes of the stream it reads and the bytes just before its read position, and
// every pass asks the file itself whether it still holds them.
constexpr size_t kWin = 4096;
constexpr int kDrainedMax = 32;

// A file read to its end after it stopped being the followed name. An inode number is used again
// once its file is gone (a copy made a moment later often gets it): the birth time tells them
// apart where the file system records one.
struct file_id {
    dev_t dev;
    ino_t ino;
    struct timespec born;  // zero where not recorded
};
struct drained_file {
    file_id id;
    uint64_t end;
    // Its first bytes and those before `end`: a file written over in place (cp onto an old
    // rotated name) keeps its inode and birth but not these.
    size_t head_len, tail_len;
    char head[64], tail[64];
    // The digest of everything up to `end`: another file that holds these very bytes (a copy of
    // it, a copy of that copy) holds nothing new before `end`. It is taken over whole blocks
    // chained one after the other, then the rest, so that a file written on since is digested
    // again from its last whole block, not from its start.
    bool digested;
    unsigned char digest[32];
    uint64_t blocks;          // whole blocks in chain
    unsigned char chain[32];  // the chain over them (zero before the first)
};

// A file the stream left (renamed away, a copy read to its end) whose last line has no newline
// yet: a writer that stopped mid-line, or one that ends a line only when it writes the next. It is
// kept open, so that a name moved on or removed does not lose that line, until the line ends or the
// file has stayed as it was for two passes; then the line is read as it is.
constexpr int kLeftMax = 16;
constexpr int kFoldersMax = 4;
// Passes a left file stays as it is before its writer is taken to have left it.
constexpr int kQuietPasses = 5;
// Passes a left file that still has a name is kept as it is: a copy of it may still be begun or be
// in the making (logrotate's renamecopy copies the file it renamed, then removes it; on a busy host
// the copy may begin seconds later). While it is open, what a copy shares with it is known to have
// been read; once closed, only a whole copy is (by its digest), and a half-made one would be read
// again from its start.
constexpr int kNamedQuietPasses = 60;
struct left_file {
    FILE* fp;
    file_id id;
    uint64_t at;    // where the line begins
    uint64_t size;  // the file's size at the last look
    int quiet;      // looks that found that size again
};

}  // namespace

struct lorix_follow {
    uint64_t win_pos;  // the read position the windows belong to
    size_t head_len;   // the stream's first bytes of text, up to kWin
    // Where they begin: a writer that goes on at its own offset after a truncation leaves a hole of
    // NULs before its next line, and two streams that begin with holes are told apart by where
    // their text begins and what it is, not by the NULs.
    uint64_t head_at;
    bool head_found;
    size_t tail_len;   // the bytes just before win_pos, up to kWin
    char head[kWin];
    char tail[kWin];
    dev_t dev;
    struct timespec seen;  // when the name last led to this stream (the file system's clock)
    bool lost;             // the file vanished while followed: the next one is read from its start
    bool changed;          // seen truncated while reading: the next look takes it as truncated
    drained_file drained[kDrainedMax];
    int n_drained;
    left_file left[kLeftMax];
    int n_left;
    // The file read to its end when the name led nowhere, kept until the name leads to a stream
    // again: a file found beside the log then (a copy taken from it while its writer went on) goes
    // on after what it shares with it.
    FILE* lost_fp;
    file_id lost_id;
    // The last open found no regular file at the name (a link, a FIFO, a device): the object told
    // of, so that it is told once.
    bool refused;
    file_id refused_id;
    // Folders the stream's files were seen rotated into (besides the log's own), newest last.
    char folders[kFoldersMax][512];
    int n_folders;
};

namespace {

lorix_follow& follow_of(int i) {
    logreader& e = logff[i];
    if (!e.follow) {
        e.follow = static_cast<lorix_follow*>(_gf_calloc(1, sizeof(lorix_follow)));
        if (!e.follow) ErrorExit(MEM_ERROR, ARGV0);
    }
    return *e.follow;
}

// File times come from the kernel's coarse clock: a file born after this reading is not older.
void coarse_now(struct timespec* t) { clock_gettime(CLOCK_REALTIME_COARSE, t); }

bool not_before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

bool pread_all(int fd, char* buf, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

uint64_t size_of(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void forget_windows(lorix_follow& f) {
    f.changed = false;
    f.win_pos = 0;
    f.head_len = 0;
    f.head_at = 0;
    f.head_found = false;
    f.tail_len = 0;
}

// Where the file holds data at or after off, holes passed over (off itself where the file system
// cannot tell). The descriptor's offset, which its stream relies on, is kept.
uint64_t next_data(int fd, uint64_t off) {
    off_t cur = lseek(fd, 0, SEEK_CUR);
    off_t d = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    uint64_t at = off;
    if (d >= 0) at = static_cast<uint64_t>(d);
    else if (errno == ENXIO) at = size_of(fd) > off ? size_of(fd) : off;  // nothing but a hole to the end
    if (cur >= 0) lseek(fd, cur, SEEK_SET);
    return at;
}

// Finds where the stream's text begins (the first byte that is not NUL) once the file holds some
// before limit; false while it holds none.
bool find_head_at(int fd, lorix_follow& f, uint64_t limit) {
    if (f.head_found) return true;
    char buf[65536];
    uint64_t off = 0;
    // Holes are passed over; NULs written are looked through up to a bound (a stream that begins
    // with more has no first bytes to be known by until then).
    for (int rounds = 0; off < limit && rounds < 256; rounds++) {
        off = next_data(fd, off);
        if (off >= limit) return false;
        size_t want = limit - off < sizeof buf ? static_cast<size_t>(limit - off) : sizeof buf;
        ssize_t r = pread(fd, buf, want, static_cast<off_t>(off));
        if (r <= 0) return false;
        for (ssize_t k = 0; k < r; k++)
            if (buf[k]) {
                f.head_at = off + static_cast<uint64_t>(k);
                f.head_found = true;
                return true;
            }
        off += static_cast<uint64_t>(r);
    }
    return false;
}

// Whether the file's bytes where the stream's text begins are its first bytes, as far as the file
// reaches, after a hole of the same length.
bool head_matches(int fd, const lorix_follow& f, uint64_t size) {
    if (f.head_len == 0 || size <= f.head_at) return true;
    char buf[kWin];
    if (f.head_at > 0 && (!pread_all(fd, buf, 1, f.head_at - 1) || buf[0] != 0)) return false;
    size_t n = size - f.head_at < f.head_len ? static_cast<size_t>(size - f.head_at) : f.head_len;
    return pread_all(fd, buf, n, f.head_at) && memcmp(buf, f.head, n) == 0;
}

// Called after each read: the windows follow the read position.
// Whether the file still begins with the stream's first bytes, as far as it reaches (the head may
// hold bytes past the read position, which a copy taken earlier lacks).
bool same_head(int fd, const lorix_follow& f) { return head_matches(fd, f, size_of(fd)); }

// Called after each read: the windows follow the read position. The file may be truncated and
// written again while they are taken: the head is checked after them, and a stream seen changing
// is marked, so that the next look takes it as truncated instead of trusting what was taken.
void take_windows(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    long pos = ftell(e.fp);
    if (pos < 0) return;
    uint64_t at = static_cast<uint64_t>(pos);
    if (at == f.win_pos) return;
    int fd = fileno(e.fp);
    size_t n = at < kWin ? static_cast<size_t>(at) : kWin;
    if (find_head_at(fd, f, at)) {
        size_t h = at - f.head_at < kWin ? static_cast<size_t>(at - f.head_at) : kWin;
        if (f.head_len < h) {
            char buf[kWin];
            if (!pread_all(fd, buf, h, f.head_at) || memcmp(buf, f.head, f.head_len) != 0) f.changed = true;
            else memcpy(f.head, buf, h);
            if (!f.changed) f.head_len = h;
        }
    }
    f.tail_len = n;
    if (!pread_all(fd, f.tail, n, at - n) || !same_head(fd, f)) {
        // What the tail holds may be of another stream: only the head is known for sure.
        f.changed = true;
        f.tail_len = 0;
    }
    f.win_pos = at;
}

// Whether the file open at fd holds the followed stream up to its read position.
bool holds_stream(int fd, const lorix_follow& f) {
    if (size_of(fd) < f.win_pos) return false;
    char buf[kWin];
    if (!same_head(fd, f)) return false;
    if (f.tail_len &&
        (!pread_all(fd, buf, f.tail_len, f.win_pos - f.tail_len) || memcmp(buf, f.tail, f.tail_len) != 0))
        return false;
    return true;
}

// How many bytes the files at a and b share from their start, up to limit.
// Past kCompareMax, only that much is known to be shared (what follows is read again, as another
// stream's, rather than a pass spent comparing terabytes of holes).
constexpr uint64_t kCompareMax = 256ull << 20;
uint64_t common_prefix(int a, int b, uint64_t limit) {
    char ba[16384], bb[16384];
    uint64_t off = 0;
    limit = std::min(limit, kCompareMax);
    while (off < limit && !lorix_stopping()) {
        size_t want = limit - off < sizeof ba ? static_cast<size_t>(limit - off) : sizeof ba;
        ssize_t ra = pread(a, ba, want, static_cast<off_t>(off));
        ssize_t rb = pread(b, bb, want, static_cast<off_t>(off));
        if (ra <= 0 || rb <= 0) break;
        size_t m = static_cast<size_t>(ra < rb ? ra : rb);
        size_t k = 0;
        if (memcmp(ba, bb, m) == 0) k = m;
        else
            while (ba[k] == bb[k]) k++;
        off += k;
        if (k < want) break;
    }
    return off;
}

// The start of the line that holds the byte before pos (0 when no line ends before it).
uint64_t line_start(int fd, uint64_t pos) {
    char buf[4096];
    while (pos > 0) {
        size_t n = pos < sizeof buf ? static_cast<size_t>(pos) : sizeof buf;
        if (!pread_all(fd, buf, n, pos - n)) return 0;
        for (size_t k = n; k > 0; k--)
            if (buf[k - 1] == '\n') return pos - n + k;
        pos -= n;
    }
    return 0;
}

// Where a file that may carry the followed stream takes it up. A copy that holds the stream up to
// the read position (one that replaced the file, one made before a truncation) goes on from there;
// a copy made while the writer went on shares less, and goes on after the last whole line it shares
// with the old file (old_fd, when that still holds the stream), or after all it holds when that is
// all shared; another stream is read from its start.
uint64_t resume_offset(int fd, const lorix_follow& f, int old_fd) {
    if (holds_stream(fd, f)) return f.win_pos;
    if (old_fd >= 0 && holds_stream(old_fd, f)) {
        // A file that holds nothing but the old file's first bytes (a copy still being made, or one
        // that cut a line) holds nothing that was not read, up to its end, a line's middle included.
        uint64_t size = size_of(fd);
        uint64_t shared = common_prefix(old_fd, fd, std::min(f.win_pos, size));
        return shared == size ? shared : line_start(fd, shared);
    }
    // The old file lost the stream too (copy and truncation): only the first bytes can tell, and a
    // shorter copy with the same start holds nothing that was not read.
    uint64_t size = size_of(fd);
    if (size >= f.win_pos || f.head_len == 0 || size <= f.head_at) return 0;
    return head_matches(fd, f, size) ? size : 0;
}

// Moves a stream to off with nothing of what stdio read ahead kept: that copy is of the file as it
// was, and a seek that lands inside it would hand on a truncated file's old bytes as new ones.
// fflush on an input stream drops the read-ahead and the stream's knowledge of the file offset.
int seek_fresh(FILE* fp, long off, int whence = SEEK_SET) {
    fflush(fp);
    return fseek(fp, off, whence);
}

// Runs the entry's reader over another open file, as if it were the entry's stream.
void read_other(int i, FILE* fp) {
    logreader& e = logff[i];
    FILE* own = e.fp;
    e.fp = fp;
    int r = 0;
    e.read(i, &r, 0);
    e.fp = own;
}

// ---- opening what a user may have placed -----------------------------------------------------
// A followed log's folder often belongs to the application's user, and the collector reads as
// root. Nothing that user puts at a name the collector opens may become a stream: the last part of
// a name is never followed, a link in an earlier part only where the folder holding it is root's
// alone, and only a regular file is read. No open blocks (a FIFO), none has a device's side effects.

// Whether the link open at linkfd, in the folder open at dirfd, can only be root's doing: root owns
// both, and nobody else may rename or remove entries of that folder.
bool trusted_link(int dirfd, int linkfd) {
    struct stat d{}, l{};
    if (fstat(dirfd, &d) != 0 || fstat(linkfd, &l) != 0) return false;
    if (d.st_uid != 0 || l.st_uid != 0) return false;
    return !(d.st_mode & (S_IWGRP | S_IWOTH)) || (d.st_mode & S_ISVTX);
}

void split_parts(const std::string& path, std::vector<std::string>* parts) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at && path.compare(at, end - at, ".") != 0) parts->push_back(path.substr(at, end - at));
        at = end + 1;
    }
}

// The folder dir as an O_PATH descriptor, walked part by part; -1 with errno ELOOP where a link on
// the way is not trusted.
int open_folder(const std::string& dir) {
    std::vector<std::string> todo;
    split_parts(dir, &todo);
    std::reverse(todo.begin(), todo.end());  // taken from the back
    int fd = open(!dir.empty() && dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int links = 0;
    while (fd >= 0 && !todo.empty()) {
        std::string part = todo.back();
        todo.pop_back();
        int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (next < 0 || fstat(next, &st) != 0) {
            int err = next < 0 ? errno : EIO;
            if (next >= 0) close(next);
            close(fd);
            errno = err;
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(next, "", target, sizeof target - 1);
            bool ok = n > 0 && ++links <= 40 && trusted_link(fd, next);
            close(next);
            if (!ok) {
                close(fd);
                errno = ELOOP;
                return -1;
            }
            target[n] = 0;
            std::vector<std::string> more;
            split_parts(target, &more);
            todo.insert(todo.end(), more.rbegin(), more.rend());
            if (target[0] == '/') {
                close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            continue;
        }
        close(fd);
        if (!S_ISDIR(st.st_mode)) {
            close(next);
            errno = ENOTDIR;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The folder and the last part of path.
void split_path(const char* path, std::string* dir, std::string* base) {
    std::string p = path;
    size_t slash = p.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

// Opens the regular file name in the folder open at dirfd for reading. Anything else there (a
// link, a FIFO, a device, a folder) is not opened as a stream: null with *refused set.
FILE* open_regular_at(int dirfd, const char* name, bool* refused) {
    *refused = false;
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *refused = errno == ELOOP;
        return nullptr;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *refused = true;
        close(fd);
        return nullptr;
    }
    // The object judged is the one opened: a name swapped meanwhile fails the comparison.
    int rd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat again{};
    bool same = rd >= 0 && fstat(rd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
    close(fd);
    if (!same) {
        *refused = rd >= 0 || errno == ELOOP;
        if (rd >= 0) close(rd);
        return nullptr;
    }
    return _gf_fdopen(rd, "r");
}

// Opens the regular file at path; *refused as above, also for a link on the way not trusted.
FILE* open_regular(const char* path, bool* refused) {
    std::string dir, base;
    split_path(path, &dir, &base);
    *refused = false;
    int dfd = open_folder(dir);
    if (dfd < 0) {
        *refused = errno == ELOOP;
        return nullptr;
    }
    FILE* fp = open_regular_at(dfd, base.c_str(), refused);
    close(dfd);
    return fp;
}

// The status of what is at path, its last part not followed; false when there is nothing (or
// nothing reachable without an untrusted link).
bool statx_name(const char* path, struct statx* sx) {
    std::string dir, base;
    split_path(path, &dir, &base);
    int dfd = open_folder(dir);
    if (dfd < 0) return false;
    bool ok = statx(dfd, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, sx) == 0;
    close(dfd);
    return ok;
}

struct timespec ts_of(const struct statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

file_id id_of(const struct statx& sx) {
    file_id id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, {0, 0}};
    if (sx.stx_mask & STATX_BTIME) id.born = ts_of(sx.stx_btime);
    return id;
}

bool id_of_fd(int fd, file_id* id) {
    struct statx sx{};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    *id = id_of(sx);
    return true;
}

// The file the name leads to now; false when it leads nowhere.
bool id_of_name(const char* path, file_id* id) {
    struct statx sx{};
    if (!statx_name(path, &sx)) return false;
    *id = id_of(sx);
    return true;
}

// The followed file, by its open descriptor (which keeps its inode from being used again).
file_id id_of_entry(const logreader& e) {
    file_id id{};
    if (!id_of_fd(fileno(e.fp), &id)) id.ino = e.fd;
    return id;
}

bool same_file(const file_id& a, const file_id& b) {
    return a.dev == b.dev && a.ino == b.ino && a.born.tv_sec == b.born.tv_sec && a.born.tv_nsec == b.born.tv_nsec;
}

const drained_file* find_drained(const lorix_follow& f, const file_id& id) {
    for (int k = 0; k < f.n_drained; k++)
        if (same_file(f.drained[k].id, id)) return &f.drained[k];
    return nullptr;
}

constexpr uint64_t kDigestBlock = 1 << 20;
constexpr uint64_t kDigestMax = 1ull << 30;

// The SHA-256 of `lead` (32 bytes, when given) followed by the file's bytes [from, to); false
// when the file holds fewer.
bool digest_range(int fd, const unsigned char* lead, uint64_t from, uint64_t to, unsigned char out[32]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && (!lead || EVP_DigestUpdate(ctx, lead, 32) == 1);
    char buf[65536];
    // (A stop ends a long digest: one not finished vouches for nothing.)
    for (uint64_t off = from; ok && off < to; ok = ok && !lorix_stopping()) {
        size_t want = to - off < sizeof buf ? static_cast<size_t>(to - off) : sizeof buf;
        ok = pread_all(fd, buf, want, off) && EVP_DigestUpdate(ctx, buf, want) == 1;
        off += want;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Carries the chain over the file's whole blocks from block `blocks` up to `end`.
bool chain_blocks(int fd, uint64_t end, uint64_t* blocks, unsigned char chain[32]) {
    for (; (*blocks + 1) * kDigestBlock <= end; ++*blocks) {
        unsigned char block[32];
        if (!digest_range(fd, nullptr, *blocks * kDigestBlock, (*blocks + 1) * kDigestBlock, block)) return false;
        unsigned char both[64];
        memcpy(both, chain, 32);
        memcpy(both + 32, block, 32);
        if (EVP_Digest(both, sizeof both, chain, nullptr, EVP_sha256(), nullptr) != 1) return false;
    }
    return true;
}

// The digest of the file's first n bytes: the chain over its whole blocks, then the rest.
bool digest_of(int fd, uint64_t n, unsigned char out[32]) {
    uint64_t blocks = 0;
    unsigned char chain[32] = {};
    return chain_blocks(fd, n, &blocks, chain) && digest_range(fd, chain, blocks * kDigestBlock, n, out);
}

// Whether the file at fd begins with the bytes of d up to its end: its first and last bytes
// there, and, unless it is the file d was taken from, all of them.
bool holds_drained(const drained_file& d, int fd, bool same) {
    if (size_of(fd) < d.end) return false;
    if (d.end == 0) return same;
    char buf[64];
    if (d.head_len && (!pread_all(fd, buf, d.head_len, 0) || memcmp(buf, d.head, d.head_len) != 0)) return false;
    if (d.tail_len && (!pread_all(fd, buf, d.tail_len, d.end - d.tail_len) || memcmp(buf, d.tail, d.tail_len) != 0))
        return false;
    if (same) return true;
    unsigned char digest[32];
    return d.digested && digest_of(fd, d.end, digest) && memcmp(digest, d.digest, sizeof digest) == 0;
}

// Where a file goes on that holds what was read before: the end of a file read to its end (the
// file itself, written on since; a copy of it under another name, even a copy of a copy made
// while the collector looked elsewhere), the furthest such end past above; above (-1) when none
// vouches for more.
// A file that only begins like one read before, and differs later, is not vouched for.
long drained_end(const lorix_follow& f, const file_id& id, int fd, long above = -1) {
    long best = above;
    for (int k = 0; k < f.n_drained; k++) {
        const drained_file& d = f.drained[k];
        if (static_cast<long>(d.end) > best && holds_drained(d, fd, same_file(d.id, id)))
            best = static_cast<long>(d.end);
    }
    return best;
}

void remember_drained(lorix_follow& f, const file_id& id, int fd, uint64_t end) {
    drained_file* d = nullptr;
    for (int k = 0; k < f.n_drained && !d; k++)
        if (same_file(f.drained[k].id, id)) d = &f.drained[k];
    // The same file read to the same end: its record stands (the digest is not taken again); read
    // further, its chain goes on from its last whole block.
    bool goes_on = d && d->digested && d->end <= end && holds_drained(*d, fd, true);
    if (goes_on && d->end == end) return;
    if (!d) {
        if (f.n_drained == kDrainedMax) {
            memmove(f.drained, f.drained + 1, sizeof(drained_file) * (kDrainedMax - 1));
            f.n_drained--;
        }
        d = &f.drained[f.n_drained++];
    }
    d->id = id;
    d->end = end;
    size_t n = end < sizeof d->head ? static_cast<size_t>(end) : sizeof d->head;
    d->head_len = pread_all(fd, d->head, n, 0) ? n : 0;
    d->tail_len = pread_all(fd, d->tail, n, end - n) ? n : 0;
    if (!goes_on) {
        d->blocks = 0;
        memset(d->chain, 0, sizeof d->chain);
    }
    // A file read to an end past kDigestMax (a sparse file of terabytes read in moments, holes
    // passed over) is not digested: a copy of it is not told by its bytes (it is read as another
    // stream), and no pass spends hours on it.
    d->digested = end <= kDigestMax && chain_blocks(fd, end, &d->blocks, d->chain) &&
                  digest_range(fd, d->chain, d->blocks * kDigestBlock, end, d->digest);
}

// What one log may still read in this pass: a huge file is read in slices, the others between.
uint64_t read_budget = UINT64_MAX;

// Where a left file's last line ends when it is read as it is (0: lines end at their newline).
uint64_t finish_at = 0;

// Where reading a file beside the log stops: what it held when it was judged. A copy still being
// made goes on with bytes of what was read already while its reader reads; those are judged at
// the next look, not read on as they come.
uint64_t read_limit = UINT64_MAX;

// Reads a left file on from where its unended line begins; with finish, that line as it is, when
// the file still ends where it was seen to.
void read_left(int i, left_file& l, bool finish) {
    lorix_follow& f = follow_of(i);
    if (seek_fresh(l.fp, static_cast<long>(l.at)) != 0) return;
    finish_at = finish ? l.size : 0;
    read_limit = l.size;
    read_other(i, l.fp);
    read_limit = UINT64_MAX;
    finish_at = 0;
    long end = ftell(l.fp);
    if (end > 0 && static_cast<uint64_t>(end) > l.at) {
        l.at = static_cast<uint64_t>(end);
        remember_drained(f, l.id, fileno(l.fp), l.at);
    }
}

void drop_left(lorix_follow& f, int k) {
    _gf_fclose(f.left[k].fp);
    memmove(f.left + k, f.left + k + 1, sizeof(left_file) * static_cast<size_t>(f.n_left - k - 1));
    f.n_left--;
}

// Done with a file read to its end as part of the stream: it stays open until its writer has left
// it, wherever it was moved (a writer told late to reopen goes on in it; a last line without its
// newline may still get it), and what it holds past where it was read is read once a pass.
// Where it was read to is remembered whichever way it was read: a file has one read position, and
// a look at it under another name (a symlink renamed away, a rotated name written on) goes on from
// there, not from where an earlier look left it.
void leave_file(int i, FILE* fp, const file_id& id) {
    lorix_follow& f = follow_of(i);
    long at = ftell(fp);
    if (at >= 0 && id.ino != 0) {
        // A record that reaches further (the file read on under another name this pass) stands.
        const drained_file* d = find_drained(f, id);
        if (!d || d->end < static_cast<uint64_t>(at) || !holds_drained(*d, fileno(fp), true))
            remember_drained(f, id, fileno(fp), static_cast<uint64_t>(at));
    }
    uint64_t size = size_of(fileno(fp));
    if (at < 0 || lorix_stopping()) {
        _gf_fclose(fp);
        return;
    }
    for (int k = 0; k < f.n_left; k++)
        if (same_file(f.left[k].id, id)) {
            if (static_cast<uint64_t>(at) > f.left[k].at) f.left[k].at = static_cast<uint64_t>(at);
            _gf_fclose(fp);
            return;
        }
    if (f.n_left == kLeftMax) {
        // The oldest one its writer has left goes first, else the oldest; its line is taken as it is now.
        int k = 0;
        while (k < f.n_left && f.left[k].quiet < kQuietPasses) k++;
        if (k == f.n_left) k = 0;
        f.left[k].size = size_of(fileno(f.left[k].fp));
        read_left(i, f.left[k], true);
        drop_left(f, k);
    }
    f.left[f.n_left++] = {fp, id, static_cast<uint64_t>(at), size, 0};
}

// Where the file at fd goes on when it is a copy of a file the stream left, which stays open and is
// read on: after what it shares with what was read of that file, when it holds all of that or lies
// within it. A copy still being made (logrotate's renamecopy copies the file it renamed in pieces)
// holds nothing new up to there; what it holds past there is read from it, and the file it copies
// then goes on after it. (What a left file was read to is what was read of it or of a file it
// shares those bytes with: of two files alike, the bytes one has read the other does not read.)
uint64_t after_left(const lorix_follow& f, int fd, const file_id& self) {
    uint64_t size = size_of(fd), from = 0;
    for (int k = 0; k < f.n_left; k++) {
        const left_file& l = f.left[k];
        uint64_t upto = std::min(l.at, size);
        if (upto > from && !same_file(l.id, self) && common_prefix(fileno(l.fp), fd, upto) == upto) from = upto;
    }
    return from;
}

// Once a pass: the files the stream left are read on; one that stayed as it was for two passes has
// a last line without newline read as it is, and one that stayed so for kQuietPasses is let go
// (kNamedQuietPasses while it still has a name).
void finish_left(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    file_id own{};
    bool followed = e.fp && id_of_fd(fileno(e.fp), &own);
    for (int k = 0; k < f.n_left && !lorix_stopping();) {
        left_file& l = f.left[k];
        uint64_t size = size_of(fileno(l.fp));
        // The stream follows it again (its own reads go on), or it was cut (its line is gone).
        bool done = (followed && same_file(l.id, own)) || size < l.at;
        if (!done) {
            // Read further meanwhile, under a name beside the log or as a copy of a file read.
            if (long d = drained_end(f, l.id, fileno(l.fp), static_cast<long>(l.at)); d > 0 && static_cast<uint64_t>(d) > l.at)
                l.at = static_cast<uint64_t>(d);
            if (size != l.size) {
                // What it goes on with may be what the followed stream holds (a copy being made).
                l.at = std::max(l.at, resume_offset(fileno(l.fp), f, e.fp ? fileno(e.fp) : -1));
                l.size = size;
                l.quiet = 0;
            } else {
                l.quiet++;
            }
            // What another file left was read to, wherever it stands in the list: a copy still being
            // made when it was found is left before the file it copies (which the stream leaves
            // after the files beside it are read), and goes on after what was read of that file.
            l.at = std::max(l.at, after_left(f, fileno(l.fp), l.id));
            if (l.at < l.size) read_left(i, l, l.quiet >= 3);
            struct stat st{};
            bool named = fstat(fileno(l.fp), &st) == 0 && st.st_nlink > 0;
            done = l.at >= size_of(fileno(l.fp)) && l.quiet >= (named ? kNamedQuietPasses : kQuietPasses);
        }
        if (done) drop_left(f, k);
        else k++;
    }
}

bool compressed_name(const char* name) {
    static const char* kinds[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z", ".zip"};
    size_t n = strlen(name);
    for (const char* k : kinds) {
        size_t m = strlen(k);
        if (n > m && strcmp(name + n - m, k) == 0) return true;
    }
    return false;
}

struct sibling {
    struct timespec born;
    int folder;  // index into the folders looked at
    std::string name;
    file_id id;
};

// The folder logrotate's configuration puts each entry's rotated files into (olddir), empty for
// none, and the extension it keeps at their names' end; read at the start and with the periodic
// checks.
std::vector<std::string> conf_olddir, conf_extension;

void read_logrotate_conf() {
    std::vector<lorix_rotation_rule> rules = lorix_read_logrotate(lorix_logrotate_conf);
    conf_olddir.assign(static_cast<size_t>(n_entries), std::string());
    conf_extension.assign(static_cast<size_t>(n_entries), std::string());
    for (int i = 0; i < n_entries; i++)
        if (logff[i].file) {
            conf_olddir[static_cast<size_t>(i)] = lorix_olddir_for(rules, logff[i].file);
            conf_extension[static_cast<size_t>(i)] = lorix_extension_for(rules, logff[i].file);
        }
}

// Whether name is a rotated name of the log named base: base and a part after '.', '-' or '_'
// ("app.log.1", "app.log-20260101"); in another folder than the log's, base itself (own_name).
// Where logrotate keeps an extension at the end (ext, which base ends with), also the part before
// it, a '.', '-' or '_', a number or date, and ext ("app.1.log", "app-20260101.log").
bool rotated_name(const char* name, const std::string& base, const std::string& ext, bool own_name) {
    size_t n = base.size();
    if (strncmp(name, base.c_str(), n) == 0) {
        char sep = name[n];
        if (sep == 0) return own_name;
        if ((sep == '.' || sep == '-' || sep == '_') && name[n + 1] != 0) return true;
    }
    if (ext.empty() || n <= ext.size()) return false;
    size_t stem = n - ext.size(), len = strlen(name);
    return len > n + 1 && strncmp(name, base.c_str(), stem) == 0 && strchr(".-_", name[stem]) &&
           isdigit(static_cast<unsigned char>(name[stem + 1])) && strcmp(name + len - ext.size(), ext.c_str()) == 0;
}

// A folder a rotated file of the log may be in: the log's own, the olddir logrotate's configuration
// gives it, one the followed file was renamed into (an olddir met so), one where a copy of the
// stream turned up. All are trusted alike: only regular files named like the log's rotated files
// are read there, never through a link.
struct folder_at {
    std::string path;
    int fd;  // O_PATH
    bool learned;
};

// Whether the folder open at fd is one of those listed.
bool listed_folder(const std::vector<folder_at>& list, int fd) {
    struct stat a{};
    if (fstat(fd, &a) != 0) return true;
    for (const folder_at& o : list) {
        struct stat b{};
        if (fstat(o.fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    }
    return false;
}

// Remembers a folder the stream's files are rotated into (the newest kFoldersMax).
void learn_folder(lorix_follow& f, const std::string& path) {
    for (int k = 0; k < f.n_folders; k++)
        if (path == f.folders[k]) return;
    if (path.size() >= sizeof f.folders[0]) return;
    if (f.n_folders == kFoldersMax) {
        memmove(f.folders, f.folders + 1, sizeof f.folders[0] * (kFoldersMax - 1));
        f.n_folders--;
    }
    snprintf(f.folders[f.n_folders++], sizeof f.folders[0], "%s", path.c_str());
}

// Learns the folder the file open at fd is in now, when it is not the log's (a rename moved it).
void learn_folder_of(int i, int fd) {
    char link[64], where[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, where, sizeof where - 1);
    if (n <= 0 || where[0] != '/') return;
    where[n] = 0;
    std::string p = where;
    if (p.size() > 10 && p.compare(p.size() - 10, 10, " (deleted)") == 0) return;
    std::string dir, base, own_dir, own_base;
    split_path(p.c_str(), &dir, &base);
    split_path(logff[i].file, &own_dir, &own_base);
    int a = open_folder(dir), b = open_folder(own_dir);
    struct stat sa{}, sb{};
    bool other = a >= 0 && b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
                 (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (other) learn_folder(follow_of(i), dir);
}

// The passes, counted, and when the one running began (the file system's clock).
uint64_t pass_no = 0;
struct timespec pass_began{};

// What a folder looked at showed under rotated names at its last listing, by entry. A look covers
// only the folders it lists: a pass that lists the log's folder and not its subfolders (no rotation
// seen) says nothing of a copy made in one meanwhile. So each folder keeps when the pass that last
// listed it began, and its next listing looks at every file it did not judge then that was made or
// changed since (a copy made there just before a pass whose look passed over the folder, then the
// truncation after it seen by the next one).
struct folder_listing {
    std::vector<file_id> known;    // judged at the last listing: not new, or read
    std::vector<file_id> pending;  // found then and left for a later look (not a continuation yet)
    uint64_t pass = 0;             // the pass of the last listing (0: never listed)
    struct timespec at{};          // when that pass began
    struct timespec covered{};     // what this pass's listings look at is what was made or changed since
};
struct entry_listings {
    bool begun = false;
    struct timespec since{};  // a folder never listed covers what was made since the entry was first looked at
    // by the folder itself (device and inode): one folder may be reached by several paths (the
    // olddir as logrotate's configuration names it, relative or not, and as a rename into it shows)
    std::map<std::pair<dev_t, ino_t>, folder_listing> by_folder;
};
std::vector<entry_listings> listed;

bool listed_once(int i) { return listed.size() > static_cast<size_t>(i) && listed[static_cast<size_t>(i)].begun; }

folder_listing& listed_before(int i, int folder_fd, const struct timespec& seen) {
    if (listed.size() <= static_cast<size_t>(i)) listed.resize(static_cast<size_t>(i) + 1);
    entry_listings& el = listed[static_cast<size_t>(i)];
    if (!el.begun) {
        el.begun = true;
        el.since = seen;
    }
    struct stat st{};
    fstat(folder_fd, &st);
    const std::pair<dev_t, ino_t> folder{st.st_dev, st.st_ino};
    // (Bounded: past 128 folders listed, all count as never listed since the stream last seen.)
    if (el.by_folder.size() > 128 && !el.by_folder.count(folder)) {
        el.by_folder.clear();
        el.since = seen;
    }
    folder_listing& l = el.by_folder[folder];
    if (l.pass != pass_no) {
        l.covered = l.pass == 0 ? el.since : l.at;
        l.pass = pass_no;
        l.at = pass_began;
    }
    return l;
}

bool listed_in(const std::vector<file_id>& known, const file_id& id) {
    for (const file_id& k : known)
        if (same_file(k, id)) return true;
    return false;
}

// Reads the files that appeared beside the followed one since the name last led to its stream, at
// every pass: rotated names ("app.log.1", "app.log-20260101") of streams that were never followed
// (a log rotated twice between two looks), copies made before a truncation, copies of a stream that
// lived only between two looks. Beside it means in the log's folder and in the folders its files
// were seen rotated into; with deep (a rotation or truncation seen), also in the log's subfolders,
// where a rotated name that appeared makes the folder one of those.
// Each is read from where it leaves the streams already read (the
// followed one up to its read position, old_fd's file, which has been read to its end), oldest
// first; bytes it shares with none of them are new, wherever they came from. skip is the file
// the name leads to now. With continuations_only, a file that does not carry on the followed
// stream is left for a later look (after the truncated file has been read again, it may carry on
// that new stream instead). left_fd is a file this pass read to left_end before it took up another
// (the file the name led to before): a copy of it taken while its writer went on shares its first
// bytes and then goes on with others. Links are not followed: only regular files are read.
void read_appeared(int i, int old_fd, const file_id& skip, bool continuations_only = false, int left_fd = -1,
                   uint64_t left_end = 0, bool deep = false) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    std::string dir, base;
    split_path(e.file, &dir, &base);
    std::vector<folder_at> folders;
    auto add = [&](const std::string& p, bool learned) {
        int fd = open_folder(p);
        if (fd < 0) return;
        if (listed_folder(folders, fd)) close(fd);
        else folders.push_back({p, fd, learned});
    };
    add(dir, true);
    if (folders.empty()) return;
    for (int k = 0; k < f.n_folders; k++) add(f.folders[k], true);
    // logrotate's olddir for the log, wherever it is: a copy copytruncate or renamecopy put there
    // is found though no rename of the followed file ever led there.
    if (static_cast<size_t>(i) < conf_olddir.size() && !conf_olddir[i].empty()) add(conf_olddir[i], true);
    const std::string ext = static_cast<size_t>(i) < conf_extension.size() ? conf_extension[i] : std::string();
    if (deep) {
        // The log's subfolders (a bounded number of them): logrotate's olddir is mostly one.
        int lfd = openat(folders[0].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = lfd >= 0 ? fdopendir(lfd) : nullptr;
        if (!d && lfd >= 0) close(lfd);
        int looked = 0;
        while (d && looked < 64) {
            struct dirent* de = readdir(d);
            if (!de) break;
            if (de->d_type != DT_DIR || strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
            looked++;
            add(dir + "/" + de->d_name, false);
        }
        if (d) closedir(d);
    }
    struct stat old_st{};
    bool have_old = old_fd >= 0 && fstat(old_fd, &old_st) == 0;
    within_pass();
    std::vector<sibling> found;
    for (size_t fi = 0; fi < folders.size(); fi++) {
        int lfd = openat(folders[fi].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = lfd >= 0 ? fdopendir(lfd) : nullptr;
        if (!d) {
            if (lfd >= 0) close(lfd);
            continue;
        }
        size_t first = found.size();
        // What this folder showed at the last listing, and what it shows now: files judged already
        // (not new, or read below); not the name's file, nor one left for a later look.
        folder_listing& fl = listed_before(i, folders[fi].fd, f.seen);
        std::vector<file_id>& known = fl.known;
        const struct timespec since = not_before(fl.covered, f.seen) ? f.seen : fl.covered;
        std::vector<file_id> pending = std::move(fl.pending);
        fl.pending.clear();
        std::vector<file_id> listing;
        while (struct dirent* de = readdir(d)) {
            const char* name = de->d_name;
            // (In another folder the rotated file may keep the log's own name.)
            if (!rotated_name(name, base, ext, fi > 0) || compressed_name(name)) continue;
            struct statx sx{};
            if (statx(folders[fi].fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
            if (!S_ISREG(sx.stx_mode) || same_file(id_of(sx), skip)) continue;
            if (have_old && sx.stx_ino == old_st.st_ino && makedev(sx.stx_dev_major, sx.stx_dev_minor) == old_st.st_dev) {
                listing.push_back(id_of(sx));
                continue;
            }
            // A file born (or, where births are not recorded, written) since the last look appeared
            // since. One born before may have been made under another name and given this one since
            // (a copy made aside and renamed over the log, then rotated away between two looks: no
            // look saw it at the log's name): a file changed since the last look (a rename changes
            // it) that no listing before showed here appeared too. One read to its end is looked at
            // again only when it has been written since (a writer that still held it).
            file_id id = id_of(sx);
            struct timespec born = ts_of((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
            // A file this folder's last listing did not judge (made or changed since, or left for a
            // later look) appeared if it was made or changed since that listing's pass began.
            bool appeared = not_before(born, f.seen) || listed_in(pending, id) ||
                            ((not_before(born, since) || not_before(ts_of(sx.stx_ctime), since)) &&
                             !listed_in(known, id));
            bool grew = find_drained(f, id) && not_before(ts_of(sx.stx_mtime), f.seen);
            if (!appeared && !grew) {
                listing.push_back(id);
                continue;
            }
            found.push_back({born, static_cast<int>(fi), name, id});
        }
        closedir(d);
        known = std::move(listing);
        // A subfolder where a rotated file of the log appeared along with a rotation is one the log's
        // files are rotated into (one not yet known: the first rotation into it, or the first
        // since the collector started).
        if (!folders[fi].learned && found.size() > first) learn_folder(f, folders[fi].path);
    }
    std::sort(found.begin(), found.end(), [](const sibling& a, const sibling& b) {
        return a.born.tv_sec != b.born.tv_sec ? a.born.tv_sec < b.born.tv_sec : a.born.tv_nsec < b.born.tv_nsec;
    });
    for (const sibling& s : found) {
        if (lorix_stopping()) break;
        within_pass();
        bool refused = false;
        FILE* fp = open_regular_at(folders[s.folder].fd, s.name.c_str(), &refused);
        if (!fp) continue;
        file_id id{};
        if (!id_of_fd(fileno(fp), &id) || !same_file(id, s.id)) {
            _gf_fclose(fp);
            continue;
        }
        // Read already: up to where it was read to before, and what it shares with the streams read.
        // A copy seen while it was being made goes on past where it was read to with bytes of the
        // stream it copies.
        uint64_t judged = size_of(fileno(fp));
        long was = drained_end(f, id, fileno(fp));
        uint64_t from = resume_offset(fileno(fp), f, old_fd);
        if (left_fd >= 0) {
            // All it holds, or all that was read of that file, shared: nothing of it is read again, a
            // line whose start was taken (a line longer than a record, cut by the read's end) included.
            uint64_t shared = common_prefix(left_fd, fileno(fp), left_end);
            from = std::max(from, shared == left_end || shared == judged ? shared : line_start(fileno(fp), shared));
        }
        if (was < 0 && from == 0 && continuations_only) {
            std::vector<file_id>& later = listed_before(i, folders[s.folder].fd, f.seen).pending;
            if (later.size() < 64) later.push_back(id);
            _gf_fclose(fp);
            continue;
        }
        if (was > 0 && static_cast<uint64_t>(was) > from) from = static_cast<uint64_t>(was);
        from = std::max(from, after_left(f, fileno(fp), id));
        read_limit = judged;
        if (fseek(fp, static_cast<long>(from), SEEK_SET) == 0) read_other(i, fp);
        read_limit = UINT64_MAX;
        long end = ftell(fp);
        remember_drained(f, id, fileno(fp), end < 0 ? from : static_cast<uint64_t>(end));
        leave_file(i, fp, id);
        listed_before(i, folders[s.folder].fd, f.seen).known.push_back(id);
    }
    for (const folder_at& o : folders) close(o.fd);
}

// No regular file at the name: what is there is told once (a notice the rules see, and a warning),
// never read. A file that comes to the name later is a new stream, looked for at every pass.
void refuse_name(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    f.lost = true;
    // Refused at the start: what is beside the log now was there before the collector began.
    if (f.seen.tv_sec == 0 && f.seen.tv_nsec == 0) coarse_now(&f.seen);
    struct statx sx{};
    bool there = statx_name(e.file, &sx);
    file_id id = there ? id_of(sx) : file_id{};
    if (same_file(id, f.refused_id) && f.refused_id.ino != 0) return;
    f.refused_id = id;
    const char* what = !there                    ? "a link on its way that is not root's"
                       : S_ISLNK(sx.stx_mode)    ? "a symbolic link"
                       : S_ISFIFO(sx.stx_mode)   ? "a FIFO"
                       : S_ISCHR(sx.stx_mode) || S_ISBLK(sx.stx_mode) ? "a device"
                       : S_ISSOCK(sx.stx_mode)   ? "a socket"
                       : S_ISDIR(sx.stx_mode)    ? "a folder"
                                                 : "not a regular file";
    char msg[kMsgMax];
    snprintf(msg, sizeof msg, "lorix: File not read, %s at its name: '%s'.", what, e.file);
    SendMSG(0, msg, kNoticeLocation, '1');
    merror("%s: WARN: File not read, %s at its name: '%s'.", ARGV0, what, e.file);
}

// Opens the entry's file as a stream of its own: nothing of the last one is kept.
int open_entry(int i, int do_fseek, int do_log) {
    if (handle_file(i, do_fseek, do_log) < 0) return -1;
    lorix_follow& f = follow_of(i);
    if (f.lost_fp) _gf_fclose(f.lost_fp);
    f.lost_fp = nullptr;
    forget_windows(f);
    f.lost = false;
    coarse_now(&f.seen);
    take_windows(i);
    return 0;
}

// The followed file's bytes may have been read under another name meanwhile, and are read once:
// a copy of it found beside the log (logrotate's renamecopy copies it while the collector still
// reads it) holds the stream up to the read position and is read on from there, past what the
// followed file's reader had reached; a file found beside it that it lies within (a copy of a copy
// of it, taken before it was seen truncated) was read from its start. The followed file goes on
// after what a file read to its end vouches for byte by byte, and after what it shares with a file
// left that was read further (up to the start of a line it holds only part of yet).
void skip_read_elsewhere(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    long at = ftell(e.fp);
    file_id id{};
    if (at < 0 || f.changed || static_cast<uint64_t>(at) != f.win_pos || !id_of_fd(fileno(e.fp), &id)) return;
    int fd = fileno(e.fp);
    uint64_t pos = static_cast<uint64_t>(at), to = pos;
    if (long end = drained_end(f, id, fd, at); end > at) to = static_cast<uint64_t>(end);
    uint64_t size = size_of(fd);
    for (int k = 0; k < f.n_left && !lorix_stopping(); k++) {
        const left_file& l = f.left[k];
        uint64_t upto = std::min(l.at, size);
        if (upto <= to || same_file(l.id, id) || common_prefix(fileno(l.fp), fd, upto) != upto) continue;
        to = std::max(to, upto < l.at ? line_start(fd, upto) : upto);
    }
    if (to > pos && holds_stream(fd, f) && seek_fresh(e.fp, static_cast<long>(to)) == 0) take_windows(i);
}

// Lines a reader cuts from the followed file wait here until the file is seen to still begin with
// the stream they were read from: a file truncated and written again while its reader reads would
// otherwise hand on lines of the new stream read from the old stream's position.
struct held_line {
    char type;
    std::string text;
};
std::vector<held_line> held;
size_t held_bytes = 0;
int holding = -1;       // the entry whose lines are held, -1 for none
bool dropping = false;  // its stream changed under its reader: what the reader cuts now is dropped
long verified_pos = 0;  // the read position up to which the stream was seen whole

void release_held(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    if (!dropping && !held.empty() && !same_head(fileno(e.fp), f)) {
        dropping = true;
        f.changed = true;
    }
    if (!dropping) {
        for (const held_line& h : held) SendMSG(0, h.text.c_str(), e.file, h.type);
        long p = ftell(e.fp);
        if (p >= 0) verified_pos = p;
        take_windows(i);
    }
    held.clear();
    held_bytes = 0;
}

void deliver(int i, const char* msg, char type) {
    if (holding != i) {
        SendMSG(0, msg, logff[i].file, type);
        return;
    }
    if (dropping) return;
    held.push_back({type, msg});
    held_bytes += held.back().text.size();
    if (held.size() == 1) within_pass();
    if (held.size() >= 256 || held_bytes >= 262144) release_held(i);
}

// Reads what the entry's stream holds past its position. End of file is cleared first: the pass
// must look at the file as it is now, not at what the last pass found.
void read_entry(int i) {
    logreader& e = logff[i];
    clearerr(e.fp);
    // What was read ahead last time may be of the file as it was: the pass reads the file as it is.
    seek_fresh(e.fp, 0, SEEK_CUR);
    int c = fgetc(e.fp);
    if (c == EOF) {
        clearerr(e.fp);
        return;
    }
    ungetc(c, e.fp);
    lorix_follow& f = follow_of(i);
    skip_read_elsewhere(i);
    // A stream read from its start has no first bytes to be checked against yet: those already in
    // the file are taken now, so that a truncation while the reader runs is seen.
    if (f.head_len < kWin && !f.changed) {
        uint64_t have = size_of(fileno(e.fp));
        if (find_head_at(fileno(e.fp), f, have)) {
            size_t n = have - f.head_at < kWin ? static_cast<size_t>(have - f.head_at) : kWin;
            char buf[kWin];
            if (n > f.head_len && pread_all(fileno(e.fp), buf, n, f.head_at) &&
                memcmp(buf, f.head, f.head_len) == 0) {
                memcpy(f.head, buf, n);
                f.head_len = n;
            }
        }
    }
    int r = 0;
    holding = i;
    dropping = false;
    verified_pos = ftell(e.fp);
    e.read(i, &r, 0);
    release_held(i);
    holding = -1;
    if (dropping) {
        // Read again from where the stream was last seen whole, once the next look has sorted
        // out what the file holds now.
        clearerr(e.fp);
        seek_fresh(e.fp, verified_pos);
        return;
    }
    if (ferror(e.fp)) {
        merror("%s(1115): Error reading file '%s'.", ARGV0, e.file);
        if (fseek(e.fp, 0, SEEK_END) < 0) {
            merror("%s(1116): Error handling file '%s' (fseek).", ARGV0, e.file);
            close_entry(i);
            open_entry(i, 1, 1);
        }
        e.ign++;
        if (e.fp) clearerr(e.fp);
    }
    if (r == -1) e.ign++;
    if (e.fp) take_windows(i);
}

// The open file no longer holds what was read (truncated, or truncated and written again past the
// read position): a copy made before the truncation holds the rest of the old stream, and the file
// is read again from its start.
void check_truncation(int i) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    struct stat st{};
    if (fstat(fileno(e.fp), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!f.changed && holds_stream(fileno(e.fp), f)) return;
    f.changed = false;
    notice("lorix: File size reduced (inode remained): '%s'.", e.file);
    debug1("%s: DEBUG: File size reduced. %s", ARGV0, e.file);
    read_appeared(i, -1, id_of_entry(e), true, -1, 0, true);
    e.size = static_cast<uint64_t>(st.st_size);
    clearerr(e.fp);
    seek_fresh(e.fp, 0);
    forget_windows(f);
}

// Opens the file the name leads to now, positioned where it takes the followed stream up.
bool take_new_file(int i, int old_fd) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    if (handle_file(i, 0, 0) < 0) return false;
    uint64_t from = old_fd >= 0 ? resume_offset(fileno(e.fp), f, old_fd) : 0;
    // A file read a moment ago under another name (a copy made beside the log, then moved over
    // it) goes on from where that read ended.
    file_id id{};
    if (id_of_fd(fileno(e.fp), &id))
        if (long end = drained_end(f, id, fileno(e.fp)); end > 0 && static_cast<uint64_t>(end) > from)
            from = static_cast<uint64_t>(end);
    if (from != 0 && fseek(e.fp, static_cast<long>(from), SEEK_SET) != 0) from = 0;
    forget_windows(f);
    f.lost = false;
    take_windows(i);
    return true;
}

// Puts back the picture of a stream taken before a new file was opened, keeping the files read to
// their end since and those left with a line not ended.
void restore_picture(lorix_follow& f, const lorix_follow& before) {
    drained_file drained[kDrainedMax];
    left_file left[kLeftMax];
    int n = f.n_drained, n_left = f.n_left;
    struct {
        char folders[kFoldersMax][512];
        int n_folders;
    } learned;
    memcpy(learned.folders, f.folders, sizeof learned.folders);
    learned.n_folders = f.n_folders;
    memcpy(drained, f.drained, sizeof drained);
    memcpy(left, f.left, sizeof left);
    f = before;
    memcpy(f.drained, drained, sizeof drained);
    f.n_drained = n;
    memcpy(f.left, left, sizeof left);
    f.n_left = n_left;
    memcpy(f.folders, learned.folders, sizeof f.folders);
    f.n_folders = learned.n_folders;
}

// Whether the name still leads to the followed file; when it leads elsewhere or nowhere, the old
// file is read to its end, then every file that appeared since, then the new one.
void check_name(int i, const struct timespec& now) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    // Files are told apart by device, inode and birth: the inode of a file that is gone (a copy
    // replaced by another) is often given to the next file made, the writer's new log.
    file_id next{};
    bool named = id_of_name(e.file, &next);
    file_id own = id_of_entry(e);
    if (named && same_file(next, own)) {
        // Files may appear beside it with nothing of this stream to say so: a copy taken of a
        // stream that lived only between two looks (truncated, written, copied and truncated
        // again), one made while the file was empty, a rotated file its writer went on with. The
        // first look lists the log's subfolders too: what they hold then was there before the
        // collector began (a numbered file shifted there later is not new).
        read_appeared(i, fileno(e.fp), own, false, -1, 0, !listed_once(i));
        f.seen = now;
        return;
    }
    within_pass();
    if (named) {
        notice("lorix: File rotated (inode changed): '%s'.", e.file);
        debug1("%s: DEBUG: File inode changed. %s", ARGV0, e.file);
    }
    // The old file is read to its end as the stream it holds now: it may have been truncated and
    // written again since this pass looked at it.
    check_truncation(i);
    read_entry(i);
    if (!e.fp) return;
    FILE* old = e.fp;
    e.fp = nullptr;
    int old_fd = fileno(old);
    long end = ftell(old);
    file_id old_id{};
    bool have_old_id = id_of_fd(old_fd, &old_id);
    bool opened = false;
    learn_folder_of(i, old_fd);
    const lorix_follow before = f;  // the old stream's picture, which opening the new file replaces
    for (int round = 0; round < 8 && !lorix_stopping(); round++) {
        if (round > 0) restore_picture(f, before);
        read_appeared(i, old_fd, next, false, -1, 0, true);
        if (have_old_id) remember_drained(f, old_id, old_fd, end < 0 ? 0 : static_cast<uint64_t>(end));
        if (!named) break;
        within_pass();
        opened = take_new_file(i, old_fd);
        if (!opened) break;
        file_id taken = id_of_entry(e);
        if (same_file(taken, next)) break;
        // The name moved on again while the files beside it were read: the file it led to is
        // one of them now, and the one it leads to is read after it.
        next = taken;
        close_entry(i);
        opened = false;
    }
    if (!named || (!opened && !e.fp)) {
        // Nothing was seen at the name since the last look (a writer between its rename and its
        // reopen): what was born since then, the file it leads to next included, is looked at
        // when it comes back.
        if (!named) merror("%s(1117): Error handling file '%s' (date).", ARGV0, e.file);
        if (f.lost_fp) _gf_fclose(f.lost_fp);
        f.lost_fp = old;
        f.lost_id = old_id;
        f.lost = true;
        // It is a file left too, read on at every pass through a descriptor of its own, its last
        // line finished once its writer has left it: the name may never lead to a stream again
        // (a local user's link put there for good).
        if (have_old_id && end >= 0) {
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", old_fd);
            int fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            file_id again{};
            FILE* own = fd >= 0 && id_of_fd(fd, &again) && same_file(again, old_id) ? _gf_fdopen(fd, "r") : nullptr;
            if (!own && fd >= 0) close(fd);
            if (own && fseek(own, end, SEEK_SET) == 0) leave_file(i, own, old_id);
            else if (own) _gf_fclose(own);
        }
        return;
    }
    f.seen = now;
    within_pass();
    read_entry(i);
    // The new file may have been copied and truncated while the others were read: what appeared
    // since this pass began is looked at once more, against the stream now followed and the file
    // left (the new one may have been a copy of it that went on, copied again before it was opened).
    if (e.fp) read_appeared(i, fileno(e.fp), id_of_entry(e), false, old_fd, end < 0 ? 0 : static_cast<uint64_t>(end));
    if (have_old_id) leave_file(i, old, old_id);
    else _gf_fclose(old);
}

// A followed file that vanished is looked for at every pass; when it comes back it is a new
// stream, read from its start, after whatever appeared beside it meanwhile.
void find_lost(int i, const struct timespec& now) {
    logreader& e = logff[i];
    lorix_follow& f = follow_of(i);
    file_id named{};
    if (!id_of_name(e.file, &named)) return;
    // The file the stream left is read on first (its writer may have gone on in it); then it stands
    // for what was read.
    FILE* left = f.lost_fp;
    f.lost_fp = nullptr;
    if (left) {
        e.fp = left;
        read_entry(i);
        if (e.fp != left) return;  // a read error: the entry was opened again
        e.fp = nullptr;
    }
    f.lost_fp = left;
    int left_fd = left ? fileno(left) : -1;
    if (left) learn_folder_of(i, left_fd);
    const lorix_follow before = f;
    for (int round = 0;; round++) {
        if (round > 0) restore_picture(f, before);
        read_appeared(i, left_fd, named, false, -1, 0, true);
        if (!take_new_file(i, left_fd)) {
            // Something not read stands at the name (a user's link or FIFO): what appeared beside
            // it was read now, and is looked at again only when it grows.
            if (f.refused) f.seen = now;
            return;
        }
        // The name moved on again between the look and the open (renamed with the lines its writer
        // gave it meanwhile): the file it led to is one of those beside it now, read before the next.
        file_id taken = id_of_entry(e);
        if (same_file(taken, named) || round == 7 || lorix_stopping()) break;
        named = taken;
        close_entry(i);
    }
    f.lost = false;
    f.seen = now;
    f.lost_fp = nullptr;
    if (left) leave_file(i, left, f.lost_id);
    read_entry(i);
}

void wait_pass() {
    static int failures = 0;
    int ms = lorix_pass_wait_ms > 0 ? lorix_pass_wait_ms : loop_timeout * 1000;
    // Short slices keep a stop request answered quickly.
    while (ms > 0 && !lorix_stopping()) {
        int slice = ms > 100 ? 100 : ms;
        if (poll(nullptr, 0, slice) < 0 && errno != EINTR) {
            merror("%s(1114): Unable to select().", ARGV0);
            if (++failures >= 5) ErrorExit("%s(1118): Internal error. Exiting..", ARGV0);
        }
        ms -= slice;
    }
}

// One pass over an entry: truncation, what was appended, then the name and what appeared beside it.
void follow_entry(int i) {
    logreader& e = logff[i];
    // What the pass confirms (the name, the stream) holds from its start: a file that appears while
    // it runs is looked at by the next one.
    struct timespec start{};
    coarse_now(&start);
    pass_no++;
    pass_began = start;
    read_budget = lorix_pass_budget;
    within_pass();
    if (!e.fp) {
        if (e.follow && e.follow->lost && e.ign < 999) find_lost(i, start);
    } else {
        check_truncation(i);
        within_pass();
        read_entry(i);
        within_pass();
        if (e.fp && !lorix_stopping()) check_name(i, start);
    }
    if (e.follow && e.follow->n_left > 0) finish_left(i);
    read_budget = UINT64_MAX;
}

// Every check_period passes: the mark, date-named files and the retries of files that never opened.
void periodic_checks() {
    SendMSG(0, "--MARK--", "lorix-keepalive", '1');
    for (int i = 0; i < n_entries; i++) {
        if (lorix_stopping()) return;
        logreader& e = logff[i];
        if (!e.file) continue;
        if (e.ffile) {
            if (update_fname(i)) {
                close_entry(i);
                open_entry(i, 0, 1);
                continue;
            }
            if (!e.fp) {
                open_entry(i, 0, 0);
                continue;
            }
        }
        if (e.fp) continue;
        bool lost = e.follow && e.follow->lost;
        if (e.ign > open_file_attempts && e.ign != 999) {
            merror("%s(1904): File not available, ignoring it: '%s'.", ARGV0, e.file);
            close_entry(i);
            e.ign = 999;
        } else if (e.ign < 999) {
            // A file that was followed and vanished comes back as a new stream; one that never
            // opened is taken up at its end.
            // Something at the name that is not read is not the file missing: it is not given up.
            if (open_entry(i, lost ? 0 : 1, 1) < 0 && !follow_of(i).refused) e.ign++;
        }
    }
    read_logrotate_conf();
}

}  // namespace

int lorix_open_folder(const std::string& dir) { return open_folder(dir); }
bool lorix_trusted_link(int dirfd, int linkfd) { return trusted_link(dirfd, linkfd); }

int handle_file(int i, int do_fseek, int do_log) {
    logreader& e = logff[i];
    bool refused = false;
    e.fp = open_regular(e.file, &refused);
    lorix_follow& f = follow_of(i);
    f.refused = refused;
    if (refused) {
        refuse_name(i);
        return -1;
    }
    if (!e.fp) {
        if (do_log) merror(FOPEN_ERROR, ARGV0, e.file);
        return -1;
    }
    f.refused_id = file_id{};
    struct stat st{};
    if (fstat(fileno(e.fp), &st) < 0) {
        merror("%s(1117): Error handling file '%s' (date).", ARGV0, e.file);
        close_entry(i);
        return -1;
    }
    e.fd = st.st_ino;
    e.size = static_cast<uint64_t>(st.st_size);
    if (do_fseek && S_ISREG(st.st_mode) && fseek(e.fp, 0, SEEK_END) < 0) {
        merror("%s(1116): Error handling file '%s' (fseek).", ARGV0, e.file);
        close_entry(i);
        return -1;
    }
    e.ign = 0;
    return 0;
}

int update_fname(int i) {
    logreader& e = logff[i];
    time_t now = time(nullptr);
    struct tm tmv{};
    localtime_r(&now, &tmv);
    if (tmv.tm_mday == _cday) return 0;
    char name[256];
    if (strftime(name, sizeof name, e.ffile, &tmv) == 0) ErrorExit("%s(1906): Error parsing file: '%s'.", ARGV0, e.ffile);
    if (strcmp(name, e.file) != 0) {
        char* p = _gf_strdup(name);
        if (!p) ErrorExit(MEM_ERROR, ARGV0);
        _gf_free(e.file);
        e.file = p;
        verbose("%s(1952): Monitoring variable log file: '%s'.", ARGV0, name);
        _cday = 0;
        return 1;
    }
    _cday = tmv.tm_mday;
    return 0;
}

void LogCollectorStart(logreader_config* cfg, int timeout, int attempts) {
    loop_timeout = timeout;
    open_file_attempts = attempts;
    debug1("%s: DEBUG: Entering LogCollectorStart().", ARGV0);
    logff = cfg->config;
    n_entries = cfg->count;
    listed.clear();
    if (!logff || n_entries == 0) ErrorExit("No files set to be monitored");

    for (int i = 0; i < n_entries; i++) {
        logreader& e = logff[i];
        bool dup = false;
        for (int j = 0; j < i && !dup; j++) dup = logff[j].file && strcmp(logff[j].file, e.file) == 0;
        if (dup) {
            merror("%s: WARN: Duplicated log file given: '%s'.", ARGV0, e.file);
            e.file = nullptr;
            e.fp = nullptr;
            continue;
        }
        if (strcmp(e.logformat, "eventlog") == 0) {
            e.file = nullptr;
            continue;
        }
        if (e.ffile) {
            _cday = 0;
            if (!update_fname(i)) ErrorExit("%s(1906): Error parsing file: '%s'.", ARGV0, e.ffile);
        }
        open_entry(i, 1, 1);
        verbose("%s(1950): Analyzing file: '%s'.", ARGV0, e.file);
        const char* f = e.logformat;
        if (strcmp(f, "snort-full") == 0) e.read = read_snortfull;
        else if (strcmp(f, "nmapg") == 0) e.read = read_nmapg;
        else if (strcmp(f, "mysql_log") == 0) e.read = read_mysql_log;
        else if (strcmp(f, "postgresql_log") == 0) e.read = read_postgresql_log;
        else if (strcmp(f, "djb-multilog") == 0) {
            if (!init_djbmultilog(i)) {
                merror("%s(1953): Invalid DJB multilog file: '%s'.", ARGV0, e.file);
                close_entry(i);
                e.file = nullptr;
                continue;
            }
            e.read = read_djbmultilog;
        } else e.read = read_syslog;
    }
    read_logrotate_conf();
    verbose("%s: Started (pid: %d).", ARGV0, static_cast<int>(getpid()));

    int f_check = 0;
    while (!lorix_stopping()) {
        wait_pass();
        if (lorix_stopping()) break;
        f_check++;
        for (int i = 0; i < n_entries && !lorix_stopping(); i++)
            if (logff[i].file) follow_entry(i);
        if (f_check > lorix_check_period) {
            f_check = 0;
            periodic_checks();
        }
        if (lorix_after_pass) lorix_after_pass();
    }
}

// ---- readers ---------------------------------------------------------------------------------
// fgets that knows what it took. A NUL byte neither ends a line nor hides its newline: a writer that
// goes on at its own offset after a truncation leaves a hole of them before its next line, and a
// message may carry one. They are dropped from the text. Returns the text's length (0 and
// *taken == 0 at the end of the file); *taken is the bytes read from the file, *lead the NULs before
// the text.
size_t get_line(FILE* fp, char* buf, int max, size_t* taken, size_t* lead = nullptr) {
    *taken = 0;
    if (lead) *lead = 0;
    if (read_budget == 0) return 0;  // the rest waits for the next pass
    long from = ftell(fp);
    if (!fgets(buf, max, fp)) return 0;
    size_t len = strlen(buf);
    long to = from >= 0 ? ftell(fp) : -1;
    *taken = to >= from && from >= 0 ? static_cast<size_t>(to - from) : len;
    if (from >= 0 && static_cast<uint64_t>(from) + *taken > read_limit) {
        // Past what the file held when it was judged: left for the next look.
        fseek(fp, from, SEEK_SET);
        *taken = 0;
        return 0;
    }
    read_budget -= std::min<uint64_t>(*taken, read_budget);
    if (*taken > len) {
        size_t k = 0;
        if (lead)
            while (*lead < *taken && buf[*lead] == 0) ++*lead;
        for (size_t j = 0; j < *taken; j++)
            if (buf[j]) buf[k++] = buf[j];
        buf[k] = 0;
        len = k;
    }
    return len;
}

// Moves a stream that stands in a hole to the data after it (up to the read limit).
void skip_hole(FILE* fp) {
    long pos = ftell(fp);
    if (pos < 0) return;
    uint64_t to = std::min(next_data(fileno(fp), static_cast<uint64_t>(pos)), read_limit);
    if (to > static_cast<uint64_t>(pos)) seek_fresh(fp, static_cast<long>(to));
}

bool read_text(FILE* fp, char* buf, int max) {
    size_t taken = 0;
    get_line(fp, buf, max, &taken);
    return taken > 0;
}

// Skips the rest of a line too long for the buffer.
void skip_line(FILE* fp, int max) {
    char rest[kMsgMax + 1];
    size_t taken = 0;
    // The rest of a line whose start was taken is not a line of its own, wherever it ends.
    uint64_t limit = read_limit;
    read_limit = UINT64_MAX;
    while (!lorix_stopping()) {
        size_t len = get_line(fp, rest, max < kMsgMax ? max : kMsgMax, &taken);
        if (taken == 0 || (len > 0 && rest[len - 1] == '\n')) break;
        if (len == 0) skip_hole(fp);
    }
    read_limit = limit;
}

void* read_syslog(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kLineMax + 1];
    *rc = 0;
    while (!lorix_stopping()) {
        long fpos = ftell(e.fp);
        size_t taken = 0, lead = 0;
        size_t len = get_line(e.fp, str, kLineMax, &taken, &lead);
        if (taken == 0) break;
        bool nl = len > 0 && str[len - 1] == '\n';
        // The last line of a file its writer left, which will not get its newline.
        bool ended = !nl && finish_at > 0 && fpos >= 0 && static_cast<uint64_t>(fpos) + taken == finish_at;
        if (nl) {
            str[--len] = 0;
        } else if (ended) {
            if (len > 0 && !drop_it) deliver(pos, str, '1');
            continue;
        } else if (taken <= kLineMax - 3) {
            debug1("%s: Message not complete. Trying again: '%s'", ARGV0, str);
            clearerr(e.fp);
            fseek(e.fp, fpos, SEEK_SET);
            break;
        } else if (len == 0) {
            skip_hole(e.fp);  // a buffer of NULs only: part of a hole, not a message
            continue;
        } else if (lead > 0) {
            fseek(e.fp, fpos + static_cast<long>(lead), SEEK_SET);  // the line after a hole, from its start
            continue;
        }
        if (!drop_it) deliver(pos, str, '1');
        if (!nl) {
            merror("%s: Large message size: '%s'", ARGV0, str);
            skip_line(e.fp, kLineMax);
        }
    }
    return nullptr;
}

void* read_snortfull(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    char msg[kMsgMax + 1];
    msg[0] = 0;
    int state = 0;  // 0 outside a record, 1 after its head, 2 after its classification
    *rc = 0;
    while (!lorix_stopping() && read_text(e.fp, str, kMsgMax)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        if (state == 0) {
            if (strncmp(str, "[**] [", 6) == 0) {
                snprintf(msg, sizeof msg, "%s ", str);
                state = 1;
            }
            continue;
        }
        bool date = strlen(str) > 6 && str[2] == '/' && str[5] == '-';
        size_t used = strlen(msg);
        if (state == 1 && strncmp(str, "[Classification: ", 17) == 0) {
            snprintf(msg + used, sizeof msg - used, "%s ", str);
            state = 2;
        } else if (state == 1 && strncmp(str, "[Priority: ", 11) == 0) {
            snprintf(msg + used, sizeof msg - used, "[Classification: Preprocessor] [Priority: 3] ");
            state = 2;
        } else if (date) {
            const char* t = strchr(str, ' ');
            if (state == 1) {
                snprintf(msg + used, sizeof msg - used, "[Classification: Preprocessor] [Priority: 3] ");
                used = strlen(msg);
            }
            snprintf(msg + used, sizeof msg - used, "%s", t ? t + 1 : "");
            if (!drop_it) deliver(pos, msg, '1');
            state = 0;
        } else {
            merror("%s: Bad formated snort full file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
    }
    return nullptr;
}

void* read_nmapg(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && read_text(e.fp, str, kMsgMax)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        if (str[0] == '#' || str[0] == 0) continue;
        if (strncmp(str, "Host: ", 6) != 0) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        char* close = strchr(str, ')');
        if (!close) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        if (strncmp(close + 1, "\tStatus: ", 9) == 0) continue;
        if (strncmp(close + 1, "\tPorts: ", 8) != 0) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        char msg[kMsgMax + 1];
        close[1] = 0;
        snprintf(msg, sizeof msg, "Host: %s, open ports:", str + 6);
        char* p = close + 9;
        while (p && *p) {
            // port/state/protocol/owner/service/rpc/version
            char* end = strchr(p, ',');
            if (end) *end = 0;
            while (*p == ' ') p++;
            char* s1 = strchr(p, '/');
            char* s2 = s1 ? strchr(s1 + 1, '/') : nullptr;
            char* s3 = s2 ? strchr(s2 + 1, '/') : nullptr;
            if (!s1 || !s2 || !s3) {
                debug1("%s: Bad formated nmap grepable file (port).", ARGV0);
                break;
            }
            *s1 = 0;
            *s3 = 0;
            if (strncmp(s1 + 1, "open/", 5) == 0) {
                size_t used = strlen(msg);
                snprintf(msg + used, sizeof msg - used, " %s(%s)", p, s2 + 1);
            }
            p = end ? end + 1 : nullptr;
        }
        if (!drop_it) deliver(pos, msg, '3');
    }
    return nullptr;
}

void* read_mysql_log(int pos, int* rc, int drop_it) {
    static char last_time[16];
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && read_text(e.fp, str, kMsgMax)) {
        char* nl = strchr(str, '\n');
        if (nl) *nl = 0;
        else {
            skip_line(e.fp, kMsgMax);
        }
        size_t len = strlen(str);
        if (len < 11) continue;
        const char* text = nullptr;
        if (len >= 19 && isdigit(static_cast<unsigned char>(str[0])) && str[6] == ' ' && str[9] == ':' &&
            str[12] == ':') {
            memcpy(last_time, str, 15);
            last_time[15] = 0;
            text = str + 15;
            while (*text == ' ' || *text == '\t') text++;
        } else if (strncmp(str, "\t\t      ", 8) == 0) {
            text = str + 8;
        } else {
            continue;
        }
        char msg[kMsgMax + 1];
        snprintf(msg, sizeof msg, "MySQL log: %s %s", last_time, text);
        if (!drop_it) deliver(pos, msg, 'a');
    }
    return nullptr;
}

void* read_postgresql_log(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    char msg[kMsgMax + 1];
    msg[0] = 0;
    *rc = 0;
    while (!lorix_stopping() && read_text(e.fp, str, kMsgMax)) {
        char* nl = strchr(str, '\n');
        if (nl) *nl = 0;
        else {
            skip_line(e.fp, kMsgMax);
        }
        size_t len = strlen(str);
        if (len >= 33 && str[0] == '[' && str[5] == '-' && str[8] == '-' && str[11] == ' ' && str[14] == ':' &&
            str[17] == ':' && isdigit(static_cast<unsigned char>(str[1]))) {
            if (msg[0]) {
                debug2("%s: Reading PostgreSQL message: '%s'", ARGV0, msg);
                if (!drop_it) deliver(pos, msg, 'b');
            }
            snprintf(msg, sizeof msg, "%s", str);
        } else if (str[0] == '\t' && msg[0]) {
            size_t used = strlen(msg);
            if (used + len + 1 < sizeof msg) snprintf(msg + used, sizeof msg - used, " %s", str + 1);
        }
    }
    if (msg[0]) {
        debug2("%s: Reading PostgreSQL message: '%s'", ARGV0, msg);
        if (!drop_it) deliver(pos, msg, 'b');
    }
    return nullptr;
}

int init_djbmultilog(int pos) {
    logreader& e = logff[pos];
    if (gethostname(djb_host, sizeof djb_host - 1) != 0) strcpy(djb_host, "unknown");
    djb_host[sizeof djb_host - 1] = 0;
    if (char* dot = strchr(djb_host, '.')) *dot = 0;
    const char* f = e.file;
    size_t n = strlen(f);
    if (n < 9 || strcmp(f + n - 8, "/current") != 0) return 0;
    const char* dir_end = f + n - 8;
    const char* dir_start = dir_end;
    while (dir_start > f && dir_start[-1] != '/') dir_start--;
    if (dir_start == dir_end) return 0;
    size_t dn = static_cast<size_t>(dir_end - dir_start);
    e.djb_program_name = static_cast<char*>(_gf_malloc(dn + 1));
    if (!e.djb_program_name) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(e.djb_program_name, dir_start, dn);
    e.djb_program_name[dn] = 0;
    verbose("%s: INFO: Using program name '%s' for DJB multilog file: '%s'.", ARGV0, e.djb_program_name, f);
    return 1;
}

void* read_djbmultilog(int pos, int* rc, int drop_it) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && read_text(e.fp, str, kMsgMax)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        size_t len = strlen(str);
        auto an = [&](size_t i) { return isalnum(static_cast<unsigned char>(str[i])) != 0; };
        if (len <= 26 || str[0] != '@' || !an(1) || !an(2) || !an(3) || !an(24) || str[25] != ' ') {
            debug1("%s: DEBUG: Invalid DJB log: '%s'", ARGV0, str);
            continue;
        }
        const char* text = str + 25;
        while (*text == ' ') text++;
        char msg[kMsgMax + 1];
        size_t tl = strlen(text);
        if (tl > 44 && text[3] == ' ' && text[6] == ' ' && text[15] == ' ' && text[9] == ':' && text[12] == ':') {
            snprintf(msg, sizeof msg, "%s", text + 16);
        } else {
            time_t now = time(nullptr);
            struct tm tmv{};
            localtime_r(&now, &tmv);
            snprintf(msg, sizeof msg, "%s %02d %02d:%02d:%02d %s %s: %s", months[tmv.tm_mon], tmv.tm_mday, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, djb_host, e.djb_program_name, text);
        }
        debug2("%s: DEBUG: Reading DJB multilog message: '%s'", ARGV0, msg);
        if (!drop_it) deliver(pos, msg, 'a');
    }
    return nullptr;
}

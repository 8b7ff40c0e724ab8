// Device client over the module host's Unix-domain sockets (frames in qvadev_proto.h).
#include "qvadev/qvadev.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/qva_ioctl.h"
#include "qvadev/qvadev_proto.h"

namespace {

struct Descriptor {
    std::mutex call; // one call at a time on the connection
    uint32_t model = QVADEV_MODEL_LP64;
    uint32_t seq = 0;
};

std::mutex g_lock;
std::unordered_map<int, std::shared_ptr<Descriptor>> g_fds; // guarded by g_lock

std::shared_ptr<Descriptor> find(int fd)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_fds.find(fd);
    return it == g_fds.end() ? nullptr : it->second;
}

int fail(int err)
{
    errno = err;
    return -1;
}

bool send_frame(int fd, uint32_t type, uint32_t seq, const std::vector<char>& payload)
{
    if (payload.size() > QVADEV_MAX_PAYLOAD)
        return false;
    qvadev_frame f{type, seq, uint32_t(payload.size()), 0};
    return qvadev_send_all(fd, &f, sizeof(f)) && qvadev_send_all(fd, payload.data(), payload.size());
}

// A signal while waiting for a reply sends one INTR for the call and waits on: the host answers the
// call either way.
struct Waiting {
    int fd;
    uint32_t seq;
    bool intr_sent;
};

bool send_intr(void* ctx)
{
    auto* w = static_cast<Waiting*>(ctx);
    if (w->intr_sent)
        return true;
    w->intr_sent = true;
    return send_frame(w->fd, QVADEV_INTR, w->seq, {});
}

// Sends one request and reads its reply payload (after the reply header).
bool call(int fd, Descriptor& d, uint32_t type, const std::vector<char>& payload, std::vector<char>* reply)
{
    uint32_t seq = ++d.seq;
    if (!send_frame(fd, type, seq, payload))
        return false;
    Waiting w{fd, seq, false};
    qvadev_frame f;
    if (!qvadev_recv_all(fd, &f, sizeof(f), send_intr, &w))
        return false;
    if (f.type != (type | QVADEV_REPLY) || f.seq != seq || f.len < sizeof(qvadev_reply_msg))
        return false;
    return qvadev_recv_payload(fd, reply, f.len, send_intr, &w);
}

template <typename T>
void append(std::vector<char>& v, const T& value)
{
    const char* p = reinterpret_cast<const char*>(&value);
    v.insert(v.end(), p, p + sizeof(T));
}

// Returns rc as the system call would: 0, -1 with errno, or a negative module code.
int result(int32_t rc)
{
    if (rc > 0)
        return fail(rc);
    return rc;
}

} // namespace

extern "C" int qvadev_resolve(const char* path, char* buf, size_t size)
{
    if (!path || !buf)
        return fail(EINVAL);
    std::string resolved = path;
    const char* dir = std::getenv("QVA_DEVDIR");
    if (dir && *dir && resolved.rfind("/dev/", 0) == 0)
        resolved = std::string(dir) + "/" + resolved.substr(5);
    if (resolved.size() + 1 > size)
        return fail(ENAMETOOLONG);
    std::memcpy(buf, resolved.c_str(), resolved.size() + 1);
    return 0;
}

extern "C" int qvadev_open(const char* path, int flags)
{
    return qvadev_open_ex(path, flags, nullptr);
}

extern "C" int qvadev_open_ex(const char* path, int flags, const qvadev_open_opts* opts)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (qvadev_resolve(path, addr.sun_path, sizeof(addr.sun_path)) != 0)
        return -1;
    qvadev_open_msg m{uint32_t(flags), QVADEV_OTYP_CHR, QVADEV_MODEL_LP64, QVADEV_NODE_MINOR};
    if (opts) {
        m.model = opts->model;
        m.otyp = opts->otyp;
        m.minor = opts->minor;
    }
    if (m.model != QVADEV_MODEL_LP64 && m.model != QVADEV_MODEL_ILP32)
        return fail(EINVAL);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno == ECONNREFUSED ? ENXIO : errno; // a node without its module
        close(fd);
        return fail(err);
    }
    auto d = std::make_shared<Descriptor>();
    d->model = m.model;
    std::vector<char> payload, reply;
    append(payload, m);
    if (!call(fd, *d, QVADEV_OPEN, payload, &reply)) {
        close(fd);
        return fail(EIO);
    }
    qvadev_reply_msg r;
    std::memcpy(&r, reply.data(), sizeof(r));
    if (r.rc != 0) {
        close(fd);
        return fail(r.rc > 0 ? r.rc : EIO);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_fds[fd] = d;
    return fd;
}

extern "C" int qvadev_ioctl(int fd, uint32_t cmd, void* arg)
{
    auto d = find(fd);
    if (!d)
        return fail(EBADF);
    qvadev_region regions[3];
    unsigned n = 0;
    if (arg) {
        uint64_t in, out;
        uint32_t in_len, out_len, block_len;
        if (d->model == QVADEV_MODEL_ILP32) {
            qva_ioctl_block32_s b;
            std::memcpy(&b, arg, sizeof(b));
            in = b.in, out = b.out, in_len = b.in_len, out_len = b.out_len, block_len = sizeof(b);
        } else {
            qva_ioctl_block_s b;
            std::memcpy(&b, arg, sizeof(b));
            in = b.in, out = b.out, in_len = b.in_len, out_len = b.out_len, block_len = sizeof(b);
        }
        regions[n++] = {arg, block_len, QVADEV_REGION_READ | QVADEV_REGION_WRITE};
        if (in && in_len)
            regions[n++] = {reinterpret_cast<const void*>(uintptr_t(in)), in_len, QVADEV_REGION_READ};
        if (out && out_len)
            regions[n++] = {reinterpret_cast<const void*>(uintptr_t(out)), out_len,
                            QVADEV_REGION_READ | QVADEV_REGION_WRITE};
    }
    return qvadev_ioctl_regions(fd, cmd, arg, regions, n);
}

extern "C" int qvadev_ioctl_regions(int fd, uint32_t cmd, const void* arg, const qvadev_region* regions,
                                    unsigned count)
{
    auto d = find(fd);
    if (!d)
        return fail(EBADF);
    if (count > QVADEV_MAX_REGIONS || (count && !regions))
        return fail(EINVAL);

    // Overlapping buffers (an input that is also the output) become one region.
    struct Span {
        uintptr_t lo, hi;
        uint32_t flags;
    };
    std::vector<Span> spans;
    for (unsigned i = 0; i < count; i++) {
        if (!regions[i].addr || !regions[i].len)
            continue;
        uintptr_t lo = uintptr_t(regions[i].addr);
        spans.push_back({lo, lo + regions[i].len, regions[i].flags});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (!merged.empty() && s.lo < merged.back().hi) {
            merged.back().hi = std::max(merged.back().hi, s.hi);
            merged.back().flags |= s.flags;
        } else {
            merged.push_back(s);
        }
    }
    uint64_t total = sizeof(qvadev_ioctl_msg) + merged.size() * sizeof(qvadev_region_msg);
    for (const Span& s : merged)
        total += s.hi - s.lo;
    if (total > QVADEV_MAX_PAYLOAD)
        return fail(E2BIG);

    std::vector<char> payload;
    append(payload, qvadev_ioctl_msg{cmd, uint32_t(merged.size()), uint64_t(uintptr_t(arg))});
    for (const Span& s : merged)
        append(payload, qvadev_region_msg{uint64_t(s.lo), uint32_t(s.hi - s.lo), s.flags});
    for (const Span& s : merged)
        payload.insert(payload.end(), reinterpret_cast<const char*>(s.lo), reinterpret_cast<const char*>(s.hi));

    std::lock_guard<std::mutex> g(d->call);
    std::vector<char> reply;
    if (!call(fd, *d, QVADEV_IOCTL, payload, &reply))
        return fail(EIO);
    qvadev_reply_msg r;
    std::memcpy(&r, reply.data(), sizeof(r));
    size_t pos = sizeof(r);
    for (uint32_t i = 0; i < r.count; i++) {
        qvadev_region_back back;
        if (pos + sizeof(back) > reply.size())
            return fail(EIO);
        std::memcpy(&back, reply.data() + pos, sizeof(back));
        pos += sizeof(back);
        if (back.index >= merged.size() || back.len != merged[back.index].hi - merged[back.index].lo ||
            pos + back.len > reply.size() || !(merged[back.index].flags & QVADEV_REGION_WRITE))
            return fail(EIO);
        std::memcpy(reinterpret_cast<void*>(merged[back.index].lo), reply.data() + pos, back.len);
        pos += back.len;
    }
    return result(r.rc);
}

extern "C" ssize_t qvadev_read(int fd, void* buf, size_t len)
{
    auto d = find(fd);
    if (!d)
        return fail(EBADF);
    if (len > QVADEV_MAX_RW)
        len = QVADEV_MAX_RW;
    std::vector<char> payload, reply;
    append(payload, qvadev_rw_msg{uint64_t(uintptr_t(buf)), uint32_t(len), 0});
    std::lock_guard<std::mutex> g(d->call);
    if (!call(fd, *d, QVADEV_READ, payload, &reply))
        return fail(EIO);
    qvadev_reply_msg r;
    std::memcpy(&r, reply.data(), sizeof(r));
    if (r.rc != 0)
        return result(r.rc);
    if (r.count > len || sizeof(r) + r.count > reply.size())
        return fail(EIO);
    std::memcpy(buf, reply.data() + sizeof(r), r.count);
    return ssize_t(r.count);
}

extern "C" ssize_t qvadev_write(int fd, const void* buf, size_t len)
{
    auto d = find(fd);
    if (!d)
        return fail(EBADF);
    if (len > QVADEV_MAX_RW)
        len = QVADEV_MAX_RW;
    std::vector<char> payload, reply;
    append(payload, qvadev_rw_msg{uint64_t(uintptr_t(buf)), uint32_t(len), 0});
    payload.insert(payload.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    std::lock_guard<std::mutex> g(d->call);
    if (!call(fd, *d, QVADEV_WRITE, payload, &reply))
        return fail(EIO);
    qvadev_reply_msg r;
    std::memcpy(&r, reply.data(), sizeof(r));
    if (r.rc != 0)
        return result(r.rc);
    return ssize_t(std::min<size_t>(r.count, len));
}

extern "C" int qvadev_close(int fd)
{
    std::shared_ptr<Descriptor> d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_fds.find(fd);
        if (it == g_fds.end())
            return fail(EBADF);
        d = it->second;
        g_fds.erase(it);
    }
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(d->call);
        std::vector<char> reply;
        if (call(fd, *d, QVADEV_CLOSE, {}, &reply)) {
            qvadev_reply_msg r;
            std::memcpy(&r, reply.data(), sizeof(r));
            rc = r.rc;
        }
    }
    close(fd);
    return rc > 0 ? fail(rc) : 0;
}

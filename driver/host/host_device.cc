#include "driver/host/host_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "driver/core/core_common.h"
#include "driver/platform/gf_ddi.h"
#include "driver/platform/gf_console.h"
#include "driver/platform/gf_lock.h"
#include "common/qva_ioctl.h"
#include "qvadev/qvadev.h"
#include "qvadev/qvadev_proto.h"

struct gf_dev_info {
    int instance;
};

namespace qvahost {
namespace {

constexpr uint32_t kMajor = 200;

// Caller memory declared with one call; the module's copies must stay inside it.
struct Region {
    uint64_t addr;
    uint32_t len;
    uint32_t flags;
    std::vector<char> bytes;
    bool written = false;
};

struct CallMemory {
    std::vector<Region> regions; // sorted, not overlapping
};

thread_local CallMemory* t_memory;

// Copies between module memory and the calling process's declared regions, piece by piece.
bool copy_user(uint64_t uaddr, char* kbuf, size_t len, bool to_user)
{
    CallMemory* m = t_memory;
    if (!m || uaddr + len < uaddr)
        return false;
    while (len > 0) {
        auto it = std::find_if(m->regions.begin(), m->regions.end(),
                               [&](const Region& r) { return uaddr >= r.addr && uaddr < r.addr + r.len; });
        if (it == m->regions.end())
            return false;
        if (!(it->flags & (to_user ? QVADEV_REGION_WRITE : QVADEV_REGION_READ)))
            return false;
        size_t off = size_t(uaddr - it->addr);
        size_t n = std::min(len, size_t(it->len) - off);
        if (to_user) {
            std::memcpy(it->bytes.data() + off, kbuf, n);
            it->written = true;
        } else {
            std::memcpy(kbuf, it->bytes.data() + off, n);
        }
        uaddr += n;
        kbuf += n;
        len -= n;
    }
    return true;
}

struct Node {
    std::string name;
    std::string path;
    uint32_t minor;
    int fd;
};

// Module linkage and nodes. The module lock keeps opens and closes apart from unload: they run the
// module's entry under it shared, unload runs _fini under it exclusive.
std::shared_mutex g_module_lock;
std::mutex g_lock;
const gf_modlinkage* g_linkage; // guarded by g_lock
gf_dev_info g_dip{0};
std::vector<Node> g_nodes;             // guarded by g_lock
uint32_t g_open_count[256];            // opens per minor whose close has not run; guarded by g_lock
std::thread g_acceptor;
int g_wake[2] = {-1, -1};              // wakes the acceptor when the nodes change
std::string g_devdir = "/dev";

// The configuration image kept for the next start: written after each install through the device,
// removed after each clear. The mutex keeps an install and its write (or a clear and the removal)
// together, so that the file always holds the configuration in force.
std::mutex g_image_mu;
std::string g_image_path; // empty: no image is kept
void (*g_installed_fn)();  // told after each install through the device

bool RootOnlyFolder(const std::string& dir, std::string* why)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        *why = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        *why = dir + " is not a folder of the filter's user that no one else can write to";
        return false;
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the image whole (a new file renamed over the old one) or not at all.
void SaveImage(const std::vector<char>& image)
{
    std::string why;
    const std::string dir = FolderOf(g_image_path), tmp = g_image_path + ".new";
    if (!RootOnlyFolder(dir, &why)) {
        gf_console(GF_CE_WARN, "qva_filter: the configuration is not kept for the next start: %s\n", why.c_str());
        return;
    }
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < image.size();) {
        ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n <= 0 && errno != EINTR)
            ok = false;
        else if (n > 0)
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (ok && rename(tmp.c_str(), g_image_path.c_str()) == 0) {
        if (int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
            fsync(d);
            close(d);
        }
        return;
    }
    e = ok ? errno : e;
    unlink(tmp.c_str());
    gf_console(GF_CE_WARN, "qva_filter: cannot keep the configuration in %s: %s\n", g_image_path.c_str(),
               std::strerror(e));
}

void ForgetImage()
{
    if (unlink(g_image_path.c_str()) != 0 && errno != ENOENT)
        gf_console(GF_CE_WARN, "qva_filter: cannot remove %s: %s\n", g_image_path.c_str(), std::strerror(errno));
}

const gf_cb_ops* cb_ops()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_linkage ? g_linkage->drv->ops->cb_ops : nullptr;
}

// One open of a minor node.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, uint32_t node_minor, const ucred& peer)
        : fd_(fd)
        , node_minor_(node_minor)
    {
        cred_.uid = peer.uid;
        cred_.gid = peer.gid;
        cred_.pid = peer.pid;
        gf_sigctx_init(&sig_);
    }
    ~Connection()
    {
        gf_sigctx_destroy(&sig_);
        close(fd_);
    }

    void Start()
    {
        auto self = shared_from_this();
        std::thread([self] { self->Serve(); }).detach();
    }

private:
    struct Frame {
        qvadev_frame hdr;
        std::vector<char> payload;
    };

    bool ReadAll(void* p, size_t len) { return qvadev_recv_all(fd_, p, len, nullptr, nullptr); }

    bool Reply(uint32_t type, uint32_t seq, int32_t rc, uint32_t count, const std::vector<char>& extra = {})
    {
        qvadev_frame f{type | QVADEV_REPLY, seq, uint32_t(sizeof(qvadev_reply_msg) + extra.size()), 0};
        qvadev_reply_msg r{rc, count};
        std::vector<char> buf(sizeof(f) + sizeof(r));
        std::memcpy(buf.data(), &f, sizeof(f));
        std::memcpy(buf.data() + sizeof(f), &r, sizeof(r));
        buf.insert(buf.end(), extra.begin(), extra.end());
        return qvadev_send_all(fd_, buf.data(), buf.size());
    }

    // Reader thread: requests go to the mailbox; INTR and hang-up interrupt the running call.
    void ReadFrames()
    {
        for (;;) {
            Frame f;
            if (!ReadAll(&f.hdr, sizeof(f.hdr)) || !qvadev_recv_payload(fd_, &f.payload, f.hdr.len, nullptr, nullptr))
                break;
            if (f.hdr.type == QVADEV_INTR) {
                intr_seq_.store(f.hdr.seq);
                if (running_seq_.load() == f.hdr.seq)
                    gf_sigctx_raise(&sig_);
                continue;
            }
            std::lock_guard<std::mutex> g(mu_);
            mailbox_.push_back(std::move(f));
            cv_.notify_one();
        }
        // Hang-up: the process is gone, like a signal that never ends.
        hung_up_.store(true);
        gf_sigctx_raise(&sig_);
        std::lock_guard<std::mutex> g(mu_);
        reader_done_ = true;
        cv_.notify_one();
    }

    bool NextFrame(Frame* f)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !mailbox_.empty() || reader_done_; });
        if (mailbox_.empty())
            return false;
        *f = std::move(mailbox_.front());
        mailbox_.pop_front();
        return true;
    }

    // A new call: a signal meant for an earlier call does not reach it; one sent for it already does.
    void BeginCall(uint32_t seq)
    {
        running_seq_.store(seq);
        if (!hung_up_.load())
            gf_sigctx_clear(&sig_);
        if (intr_seq_.load() == seq)
            gf_sigctx_raise(&sig_);
    }

    void EndCall() { running_seq_.store(0); }

    void Serve()
    {
        gf_sigctx_attach(&sig_);
        std::thread reader([this] { ReadFrames(); });
        Frame f;
        bool open = false;
        if (NextFrame(&f) && f.hdr.type == QVADEV_OPEN)
            open = Open(f);
        while (open && NextFrame(&f)) {
            if (f.hdr.type == QVADEV_CLOSE)
                break;
            BeginCall(f.hdr.seq);
            bool ok = Dispatch(f);
            EndCall();
            if (!ok)
                break;
        }
        if (open)
            Close(f.hdr.type == QVADEV_CLOSE ? f.hdr.seq : 0);
        shutdown(fd_, SHUT_RDWR);
        reader.join();
        gf_sigctx_attach(nullptr);
    }

    bool Open(const Frame& f)
    {
        qvadev_open_msg m;
        if (f.payload.size() != sizeof(m))
            return false;
        std::memcpy(&m, f.payload.data(), sizeof(m));
        if (cred_.uid != 0) {
            Reply(QVADEV_OPEN, f.hdr.seq, EACCES, 0);
            return false;
        }
        minor_ = m.minor == QVADEV_NODE_MINOR ? node_minor_ : m.minor;
        otyp_ = int(m.otyp);
        flag_ = int(m.flags);
        model_ = m.model == QVADEV_MODEL_ILP32 ? DATAMODEL_ILP32 : DATAMODEL_LP64;
        int rc;
        {
            std::shared_lock<std::shared_mutex> module(g_module_lock);
            const gf_cb_ops* ops = cb_ops();
            gf_dev_t dev = gf_makedevice(kMajor, minor_);
            rc = ops ? ops->open(&dev, flag_, otyp_, &cred_) : ENXIO;
            if (rc == 0 && minor_ < 256) {
                std::lock_guard<std::mutex> g(g_lock);
                g_open_count[minor_]++;
            }
        }
        Reply(QVADEV_OPEN, f.hdr.seq, rc, 0);
        return rc == 0;
    }

    // The module's close entry runs on the last close of a minor, or on every close of a layered open.
    // Under the module lock as an open is: once the count falls, unload may run, but not before the
    // module's close entry has returned.
    void Close(uint32_t seq)
    {
        int rc = 0;
        {
            std::shared_lock<std::shared_mutex> module(g_module_lock);
            bool last;
            {
                std::lock_guard<std::mutex> g(g_lock);
                last = minor_ >= 256 || --g_open_count[minor_] == 0;
            }
            if (last || otyp_ == OTYP_LYR) {
                if (const gf_cb_ops* ops = cb_ops())
                    rc = ops->close(gf_makedevice(kMajor, minor_), flag_, otyp_, &cred_);
            }
        }
        if (seq)
            Reply(QVADEV_CLOSE, seq, rc, 0);
    }

    bool Dispatch(const Frame& f)
    {
        switch (f.hdr.type) {
        case QVADEV_IOCTL:
            return Ioctl(f);
        case QVADEV_READ:
        case QVADEV_WRITE:
            return ReadWrite(f);
        default:
            return false;
        }
    }

    bool Ioctl(const Frame& f)
    {
        qvadev_ioctl_msg m;
        const std::vector<char>& p = f.payload;
        if (p.size() < sizeof(m))
            return false;
        std::memcpy(&m, p.data(), sizeof(m));
        if (m.nregions > QVADEV_MAX_REGIONS)
            return false;
        size_t pos = sizeof(m);
        CallMemory mem;
        for (uint32_t i = 0; i < m.nregions; i++) {
            qvadev_region_msg r;
            if (pos + sizeof(r) > p.size())
                return false;
            std::memcpy(&r, p.data() + pos, sizeof(r));
            pos += sizeof(r);
            if (r.addr + r.len < r.addr)
                return false;
            mem.regions.push_back(Region{r.addr, r.len, r.flags, {}});
        }
        for (Region& r : mem.regions) {
            if (pos + r.len > p.size())
                return false;
            r.bytes.assign(p.begin() + long(pos), p.begin() + long(pos + r.len));
            pos += r.len;
        }
        for (size_t i = 1; i < mem.regions.size(); i++)
            if (mem.regions[i].addr < mem.regions[i - 1].addr + mem.regions[i - 1].len)
                return false; // overlapping or unsorted: a broken client

        const gf_cb_ops* ops = cb_ops();
        int rval = 0;
        const uint32_t fn = m.cmd >> 24;
        const bool kept = fn == (QVA_IOCTL_SET_FILTER_CONFIG >> 24) || fn == (QVA_IOCTL_CLR_FILTER_CONFIG >> 24);
        std::unique_lock<std::mutex> image(g_image_mu, std::defer_lock);
        if (kept)
            image.lock();
        t_memory = &mem;
        int rc = ops ? ops->ioctl(gf_makedevice(kMajor, minor_), m.cmd, reinterpret_cast<void*>(uintptr_t(m.arg)),
                                  model_, &cred_, &rval)
                     : ENXIO;
        if (kept && rc == 0 && !g_image_path.empty()) {
            std::vector<char> conf;
            if (fn == (QVA_IOCTL_CLR_FILTER_CONFIG >> 24))
                ForgetImage();
            else if (InputOf(m.arg, &conf))
                SaveImage(conf);
        }
        t_memory = nullptr;
        if (image.owns_lock())
            image.unlock();
        if (kept && rc == 0 && fn == (QVA_IOCTL_SET_FILTER_CONFIG >> 24) && g_installed_fn)
            g_installed_fn();

        std::vector<char> back;
        uint32_t count = 0;
        for (size_t i = 0; i < mem.regions.size(); i++) {
            const Region& r = mem.regions[i];
            if (!r.written)
                continue;
            qvadev_region_back b{uint32_t(i), r.len};
            const char* bp = reinterpret_cast<const char*>(&b);
            back.insert(back.end(), bp, bp + sizeof(b));
            back.insert(back.end(), r.bytes.begin(), r.bytes.end());
            count++;
        }
        return Reply(QVADEV_IOCTL, f.hdr.seq, rc, count, back);
    }

    // The input buffer of the ioctl argument block at `arg`, read from the call's memory.
    bool InputOf(uint64_t arg, std::vector<char>* in)
    {
        uint64_t addr = 0;
        uint32_t len = 0;
        if (model_ == DATAMODEL_ILP32) {
            qva_ioctl_block32_s b;
            if (!copy_user(arg, reinterpret_cast<char*>(&b), sizeof b, false))
                return false;
            addr = b.in;
            len = b.in_len;
        } else {
            qva_ioctl_block_s b;
            if (!copy_user(arg, reinterpret_cast<char*>(&b), sizeof b, false))
                return false;
            addr = b.in;
            len = b.in_len;
        }
        in->resize(len);
        return copy_user(addr, in->data(), len, false);
    }

    bool ReadWrite(const Frame& f)
    {
        qvadev_rw_msg m;
        if (f.payload.size() < sizeof(m))
            return false;
        std::memcpy(&m, f.payload.data(), sizeof(m));
        const bool write = f.hdr.type == QVADEV_WRITE;
        if (!write)
            m.len = std::min<uint32_t>(m.len, QVADEV_MAX_RW); // a read reserves no more than one read moves
        if (m.addr + m.len < m.addr || (write && f.payload.size() != sizeof(m) + m.len))
            return false;
        CallMemory mem;
        Region r{m.addr, m.len, write ? uint32_t(QVADEV_REGION_READ) : uint32_t(QVADEV_REGION_WRITE), {}};
        if (write)
            r.bytes.assign(f.payload.begin() + sizeof(m), f.payload.end());
        else
            r.bytes.assign(m.len, 0);
        mem.regions.push_back(std::move(r));
        gf_uio uio{reinterpret_cast<void*>(uintptr_t(m.addr)), m.len, m.len};
        const gf_cb_ops* ops = cb_ops();
        t_memory = &mem;
        gf_dev_t dev = gf_makedevice(kMajor, minor_);
        int rc = ops ? (write ? ops->write(dev, &uio, &cred_) : ops->read(dev, &uio, &cred_)) : ENXIO;
        t_memory = nullptr;
        uint32_t moved = uint32_t(m.len - std::min<size_t>(uio.resid, m.len));
        if (write || rc != 0)
            return Reply(f.hdr.type, f.hdr.seq, rc, rc == 0 ? moved : 0);
        // Reads deliver from the start of the buffer.
        std::vector<char> data(mem.regions[0].bytes.begin(), mem.regions[0].bytes.begin() + moved);
        return Reply(QVADEV_READ, f.hdr.seq, 0, moved, data);
    }

    const int fd_;
    const uint32_t node_minor_;
    uint32_t minor_ = 0;
    int otyp_ = OTYP_CHR;
    int flag_ = 0;
    uint32_t model_ = DATAMODEL_LP64;
    gf_cred cred_{};
    gf_sigctx sig_;
    std::atomic<uint32_t> running_seq_{0};
    std::atomic<uint32_t> intr_seq_{0};
    std::atomic<bool> hung_up_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Frame> mailbox_; // guarded by mu_
    bool reader_done_ = false;  // guarded by mu_
};

void accept_loop()
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<uint32_t> minors;
        {
            std::lock_guard<std::mutex> g(g_lock);
            fds.push_back({g_wake[0], POLLIN, 0});
            for (const Node& n : g_nodes) {
                fds.push_back({n.fd, POLLIN, 0});
                minors.push_back(n.minor);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents) {
            char c;
            if (read(g_wake[0], &c, 1) == 1 && c == 'q')
                return;
            continue; // the nodes changed
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ucred peer{};
            socklen_t len = sizeof(peer);
            if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
                close(c);
                continue;
            }
            std::make_shared<Connection>(c, minors[i - 1], peer)->Start();
        }
    }
}

void wake_acceptor(char c)
{
    if (g_wake[1] >= 0) {
        ssize_t n = write(g_wake[1], &c, 1);
        (void)n;
    }
}

} // namespace

void SetDeviceDir(const std::string& dir)
{
    g_devdir = dir;
}

const std::string& DeviceDir()
{
    return g_devdir;
}

// Under the module lock, as unload is: no device is opened before the module has finished loading.
int Load()
{
    std::unique_lock<std::shared_mutex> module(g_module_lock);
    return _init();
}

void KeepImage(const std::string& path, void (*installed)())
{
    std::lock_guard<std::mutex> g(g_image_mu);
    g_image_path = path;
    g_installed_fn = installed;
}

int InstallKeptImage(bool* installed, std::string* err)
{
    *installed = false;
    std::lock_guard<std::mutex> g(g_image_mu);
    if (g_image_path.empty())
        return 0;
    int fd = open(g_image_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        *err = g_image_path + ": " + std::strerror(errno);
        return EIO;
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) ||
        !RootOnlyFolder(FolderOf(g_image_path), &why)) {
        close(fd);
        *err = g_image_path + ": not a file of the filter's user that only it can read" + (why.empty() ? "" : ": " + why);
        return EPERM;
    }
    std::vector<char> image(size_t(st.st_size));
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = read(fd, image.data() + done, image.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    if (done != image.size() || image.empty() || image.size() > 0xFFFFFFFFu) {
        *err = g_image_path + ": cannot read it whole";
        return EIO;
    }
    // The install as a caller's ioctl: the argument block and the image in the call's memory.
    CallMemory mem;
    const uint64_t block_at = 0x1000, image_at = 0x10000;
    qva_ioctl_block_s b{image_at, 0, uint32_t(image.size()), 0};
    Region rb{block_at, uint32_t(sizeof b), QVADEV_REGION_READ | QVADEV_REGION_WRITE, {}};
    rb.bytes.assign(reinterpret_cast<const char*>(&b), reinterpret_cast<const char*>(&b) + sizeof b);
    mem.regions.push_back(std::move(rb));
    mem.regions.push_back(Region{image_at, uint32_t(image.size()), QVADEV_REGION_READ, std::move(image)});
    const gf_cb_ops* ops = cb_ops();
    gf_cred root{};
    int rval = 0, rc = ENXIO;
    t_memory = &mem;
    if (ops)
        rc = ops->ioctl(gf_makedevice(kMajor, 0), QVA_IOCTL_SET_FILTER_CONFIG, reinterpret_cast<void*>(block_at),
                        DATAMODEL_LP64, &root, &rval);
    t_memory = nullptr;
    if (rc != 0) {
        *err = g_image_path + ": the install failed, rc=" + std::to_string(rc);
        return rc;
    }
    *installed = true;
    return 0;
}

int Unload()
{
    std::unique_lock<std::shared_mutex> module(g_module_lock);
    return _fini();
}

} // namespace qvahost

using namespace qvahost;

int mod_install(const gf_modlinkage* linkage)
{
    if (!linkage || !linkage->drv || !linkage->drv->ops)
        return EINVAL;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_linkage)
            return EBUSY;
        g_linkage = linkage;
    }
    if (linkage->drv->ops->attach(&g_dip, DDI_ATTACH) != DDI_SUCCESS) {
        std::lock_guard<std::mutex> g(g_lock);
        g_linkage = nullptr;
        return ENXIO;
    }
    return 0;
}

int mod_remove(const gf_modlinkage* linkage)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!linkage || g_linkage != linkage)
            return EINVAL;
    }
    if (linkage->drv->ops->detach(&g_dip, DDI_DETACH) != DDI_SUCCESS)
        return EBUSY;
    std::lock_guard<std::mutex> g(g_lock);
    g_linkage = nullptr;
    return 0;
}

int mod_info(const gf_modlinkage* linkage, gf_modinfo* info)
{
    if (!linkage || !linkage->drv || !info)
        return 0;
    std::snprintf(info->name, sizeof(info->name), "%s", linkage->drv->linkinfo);
    return 1;
}

int ddi_get_instance(gf_dev_info* dip)
{
    return dip ? dip->instance : -1;
}

// Why a node could not be made, on the console: the module itself only says that one failed.
static int node_failure(const std::string& path, const char* reason)
{
    std::fprintf(stderr, "qva_filter: cannot create device node %s: %s\n", path.c_str(), reason);
    return DDI_FAILURE;
}

int ddi_create_minor_node(gf_dev_info*, const char* name, int, uint32_t minor, const char*, int)
{
    if (!name || !*name || std::strchr(name, '/'))
        return DDI_FAILURE;
    std::string path = g_devdir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return node_failure(path, "path longer than a socket address holds (107 bytes)");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (stat(g_devdir.c_str(), &st) != 0)
        return node_failure(path, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return node_failure(path, std::strerror(ENOTDIR));
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return node_failure(path, "exists and is not a socket; left in place"); // never replace what is not ours
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return node_failure(path, std::strerror(errno));
    mode_t old = umask(0077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        int error = errno;
        if (rc == 0)
            unlink(path.c_str());
        close(fd);
        return node_failure(path, std::strerror(error));
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (g_wake[0] < 0) {
        if (pipe2(g_wake, O_CLOEXEC) != 0) {
            int error = errno;
            unlink(path.c_str());
            close(fd);
            return node_failure(path, std::strerror(error));
        }
        g_acceptor = std::thread(accept_loop);
    }
    g_nodes.push_back(Node{name, path, minor, fd});
    wake_acceptor('n');
    return DDI_SUCCESS;
}

void ddi_remove_minor_node(gf_dev_info*, const char* name)
{
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto it = g_nodes.begin(); it != g_nodes.end();) {
            if (name && it->name != name) {
                ++it;
                continue;
            }
            unlink(it->path.c_str());
            close(it->fd);
            it = g_nodes.erase(it);
        }
        if (!g_nodes.empty() || g_wake[0] < 0) {
            wake_acceptor('n');
            return;
        }
        wake_acceptor('q');
        acceptor = std::move(g_acceptor);
    }
    acceptor.join();
    std::lock_guard<std::mutex> g(g_lock);
    close(g_wake[0]);
    close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
}

int ddi_copyin(const void* ubuf, void* kbuf, size_t len, uint32_t flags)
{
    if (flags & FKIOCTL) {
        std::memcpy(kbuf, ubuf, len);
        return 0;
    }
    return copy_user(uint64_t(uintptr_t(ubuf)), static_cast<char*>(kbuf), len, false) ? 0 : -1;
}

int ddi_copyout(const void* kbuf, void* ubuf, size_t len, uint32_t flags)
{
    if (flags & FKIOCTL) {
        std::memcpy(ubuf, kbuf, len);
        return 0;
    }
    return copy_user(uint64_t(uintptr_t(ubuf)), const_cast<char*>(static_cast<const char*>(kbuf)), len, true) ? 0
                                                                                                              : -1;
}

uint32_t ddi_model_convert_from(uint32_t model)
{
    return (model & FMODELS) == DATAMODEL_ILP32 ? DDI_MODEL_ILP32 : DDI_MODEL_NONE;
}

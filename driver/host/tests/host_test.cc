// The module host seen from another process: device nodes over real sockets, the ioctl dispatcher,
// interrupted reads, unload while devices are open.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "common/qva_stats.h"
#include "compiler/cfg/records.h"
#include "qvadev/qvadev.h"

namespace {

// Bound on waits for the host; a guard against hangs, not a measurement.
constexpr int kGuardMs = 30000;

std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

// qva_filter running as a child process with its own device directory; its console is collected.
class Host {
public:
    Host()
    {
        char tmpl[] = "/tmp/qva-host-XXXXXX";
        dir_ = mkdtemp(tmpl);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 2);
            std::string exe = self_dir() + "/qva_filter";
            execl(exe.c_str(), "qva_filter", "--devdir", dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        console_fd_ = fds[0];
    }
    ~Host()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (console_fd_ >= 0)
            close(console_fd_);
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }

    std::string Node(const char* name) const { return dir_ + "/" + name; }

    // Waits until the console has shown `text` `count` times in all; false when the host is gone or the
    // guard ran out.
    bool WaitFor(const std::string& text, int count = 1)
    {
        for (;;) {
            if (Count(text) >= count)
                return true;
            pollfd p{console_fd_, POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(console_fd_, buf, sizeof(buf));
            if (n <= 0)
                return Count(text) >= count;
            console_.append(buf, size_t(n));
        }
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (size_t pos = console_.find(text); pos != std::string::npos; pos = console_.find(text, pos + 1))
            n++;
        return n;
    }
    void Signal(int sig) { kill(pid_, sig); }
    int Wait()
    {
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        WaitFor("\x01"); // drain the console
        return status_;
    }
    const std::string& Console() const { return console_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int console_fd_ = -1;
    int status_ = -1;
    std::string console_;
};

class Device : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.WaitFor("qva: filter loaded OK\n")) << host_.Console(); }

    int Open(uint32_t model = QVADEV_MODEL_LP64, const char* node = "qva")
    {
        qvadev_open_opts o{model, QVADEV_OTYP_CHR, 0xFFFFFFFFu};
        return qvadev_open_ex(host_.Node(node).c_str(), O_RDWR, &o);
    }

    Host host_;
};

// Memory whose addresses fit 32-bit argument blocks.
struct LowMemory {
    LowMemory()
    {
        void* p = mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~LowMemory()
    {
        if (base)
            munmap(base, 16384);
    }
    uint8_t* base;
};

qva_stats_header_s stats_request()
{
    return qva_stats_request(0x1122334455667788ull);
}

// Function numbers of the module's function table; every other one has no handler.
const std::set<uint32_t> kTable = {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14,  15,
                                   16, 17, 41, 42, 45, 46, 47, 48, 50, 51, 55, 110, 111};

TEST_F(Device, UnknownFunctionsAnswerInvalidArgument)
{
    int fd = Open();
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t in[64] = {}, out[64] = {};
    for (uint32_t fn = 0; fn < 256; fn++) {
        if (kTable.count(fn))
            continue;
        qva_ioctl_block_s with{uint64_t(uintptr_t(in)), uint64_t(uintptr_t(out)), sizeof(in), sizeof(out)};
        qva_ioctl_block_s without{};
        EXPECT_EQ(-10003, qvadev_ioctl(fd, (fn << 24) | 0x1234, &with)) << fn;
        EXPECT_EQ(-10003, qvadev_ioctl(fd, fn << 24, &without)) << fn;
    }
    // Function 14 fails always: for a missing buffer, and for want of anything to report.
    qva_ioctl_block_s both{uint64_t(uintptr_t(in)), uint64_t(uintptr_t(out)), 16, 16};
    qva_ioctl_block_s in_only{uint64_t(uintptr_t(in)), 0, 16, 0};
    EXPECT_EQ(-10013, qvadev_ioctl(fd, QVA_IOCTL_TCP_CONN_COUNTS, &both));
    EXPECT_EQ(-10003, qvadev_ioctl(fd, QVA_IOCTL_TCP_CONN_COUNTS, &in_only));
    // Known functions without the buffers they need.
    qva_ioctl_block_s none{};
    EXPECT_EQ(-10003, qvadev_ioctl(fd, QVA_IOCTL_GET_STATS, &none));
    EXPECT_EQ(-10003, qvadev_ioctl(fd, QVA_IOCTL_GET_STATS_CLEAR, &none));
    EXPECT_EQ(0, qvadev_close(fd));
}

// The produced length goes to byte 20 of a 64-bit caller's block and byte 12 of a 32-bit caller's.
TEST_F(Device, ProducedLengthWrittenBackPerDataModel)
{
    LowMemory mem;
    ASSERT_NE(nullptr, mem.base);
    for (uint32_t model : {uint32_t(QVADEV_MODEL_LP64), uint32_t(QVADEV_MODEL_ILP32)}) {
        int fd = Open(model);
        ASSERT_GE(fd, 0);
        uint8_t* block = mem.base;
        uint8_t* in = mem.base + 64;
        uint8_t* out = mem.base + 1024;
        std::memset(mem.base, 0xEE, 4096);
        qva_stats_header_s req = stats_request();
        std::memcpy(in, &req, sizeof(req));
        const uint32_t in_addr = uint32_t(uintptr_t(in)), out_addr = uint32_t(uintptr_t(out));
        size_t block_len, out_len_at;
        if (model == QVADEV_MODEL_ILP32) {
            qva_ioctl_block32_s b{in_addr, out_addr, 128, 2000};
            std::memcpy(block, &b, sizeof(b));
            block_len = sizeof(b), out_len_at = 12;
        } else {
            qva_ioctl_block_s b{in_addr, out_addr, 128, 2000};
            std::memcpy(block, &b, sizeof(b));
            block_len = sizeof(b), out_len_at = 20;
        }
        std::vector<uint8_t> before(block, block + block_len);
        ASSERT_EQ(0, qvadev_ioctl(fd, QVA_IOCTL_GET_STATS, block)) << model;
        uint32_t produced;
        std::memcpy(&produced, block + out_len_at, 4);
        EXPECT_EQ(1720u, produced) << model;
        std::memcpy(block + out_len_at, before.data() + out_len_at, 4);
        EXPECT_EQ(before, std::vector<uint8_t>(block, block + block_len)) << "only the length word changes";
        EXPECT_EQ(0xEE, block[block_len]) << "nothing past the block";
        EXPECT_EQ(9u, qv::load_be32(out));
        EXPECT_EQ(5505u, qv::load_be32(out + 12));
        EXPECT_EQ(0x1122334455667788ull, qv::load_be64(out + 104));
        EXPECT_EQ(166u, qv::load_be16(out + 112));
        EXPECT_EQ(1u, qv::load_be16(out + 116));
        EXPECT_EQ(0xEE, out[1720]) << "nothing past the record";

        // A failing handler leaves the caller's length word alone.
        if (model == QVADEV_MODEL_ILP32) {
            qva_ioctl_block32_s b{in_addr, out_addr, 127, 2000};
            std::memcpy(block, &b, sizeof(b));
        } else {
            qva_ioctl_block_s b{in_addr, out_addr, 127, 2000};
            std::memcpy(block, &b, sizeof(b));
        }
        EXPECT_EQ(-10002, qvadev_ioctl(fd, QVA_IOCTL_GET_STATS, block));
        std::memcpy(&produced, block + out_len_at, 4);
        EXPECT_EQ(2000u, produced);
        EXPECT_EQ(0, qvadev_close(fd));
    }
}

// Copies are held to the memory the caller declared with the call.
TEST_F(Device, CopiesOutsideDeclaredMemoryFail)
{
    int fd = Open();
    ASSERT_GE(fd, 0);
    qva_stats_header_s req = stats_request();
    std::vector<uint8_t> out(1720);
    qva_ioctl_block_s b{uint64_t(uintptr_t(&req)), uint64_t(uintptr_t(out.data())), 128, 1720};
    struct Case {
        const char* what;
        std::vector<qvadev_region> regions;
        int rc;
        int err;
    } cases[] = {
        {"block region cut short", {{&b, 20, 3}, {&req, 128, 1}, {out.data(), 1720, 3}}, -1, EFAULT},
        {"no block region", {{&req, 128, 1}, {out.data(), 1720, 3}}, -1, EFAULT},
        {"input cut short", {{&b, 24, 3}, {&req, 100, 1}, {out.data(), 1720, 3}}, -10010, 0},
        {"output cut short", {{&b, 24, 3}, {&req, 128, 1}, {out.data(), 1000, 3}}, -10010, 0},
        {"output read-only", {{&b, 24, 3}, {&req, 128, 1}, {out.data(), 1720, 1}}, -10010, 0},
        {"length word read-only", {{&b, 24, 1}, {&req, 128, 1}, {out.data(), 1720, 3}}, -1, EFAULT},
        {"everything declared", {{&b, 24, 3}, {&req, 128, 1}, {out.data(), 1720, 3}}, 0, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        int rc = qvadev_ioctl_regions(fd, QVA_IOCTL_GET_STATS, &b, c.regions.data(), unsigned(c.regions.size()));
        EXPECT_EQ(c.rc, rc) << c.what;
        if (c.rc == -1) {
            EXPECT_EQ(c.err, errno) << c.what;
        }
    }
    errno = 0;
    EXPECT_EQ(-1, qvadev_ioctl(fd, QVA_IOCTL_GET_STATS, nullptr));
    EXPECT_EQ(EFAULT, errno);
    // A 32-bit caller's block is 16 bytes: 12 are not enough.
    int fd32 = Open(QVADEV_MODEL_ILP32);
    ASSERT_GE(fd32, 0);
    qva_ioctl_block32_s b32{};
    qvadev_region r32{&b32, 12, 3};
    EXPECT_EQ(-1, qvadev_ioctl_regions(fd32, QVA_IOCTL_GET_STATS, &b32, &r32, 1));
    EXPECT_EQ(EFAULT, errno);
    qvadev_close(fd32);
    qvadev_close(fd);
}

void on_signal(int) {}

TEST_F(Device, SignalInterruptsBlockedRead)
{
    struct sigaction sa{};
    sa.sa_handler = on_signal; // no SA_RESTART: the wait is interrupted
    sigaction(SIGUSR1, &sa, nullptr);
    for (const char* node : {"qva", "qva_ssl"}) {
        int fd = Open(QVADEV_MODEL_LP64, node);
        ASSERT_GE(fd, 0);
        std::atomic<bool> done{false};
        ssize_t n = 0;
        int err = 0;
        pthread_t reader_id;
        std::promise<void> started;
        std::thread reader([&] {
            reader_id = pthread_self();
            started.set_value();
            char buf[4096];
            n = qvadev_read(fd, buf, sizeof(buf));
            err = errno;
            done = true;
        });
        started.get_future().wait();
        // The read has nothing to deliver: only the signal ends it. Signals that arrive before the
        // read is waiting are lost, so keep signalling until it returns.
        for (int i = 0; i < kGuardMs / 10 && !done; i++) {
            pthread_kill(reader_id, SIGUSR1);
            usleep(10000);
        }
        reader.join();
        EXPECT_EQ(-1, n) << node;
        EXPECT_EQ(EINTR, err) << node;
        // The descriptor still works afterwards.
        qva_ioctl_block_s none{};
        EXPECT_EQ(-10003, qvadev_ioctl(fd, 0, &none));
        EXPECT_EQ(0, qvadev_close(fd));
    }
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(Device, OpenFailures)
{
    struct Case {
        const char* what;
        std::string path;
        uint32_t minor;
        int err;
    } cases[] = {
        {"minor 2", host_.Node("qva"), 2, 89},
        {"minor 200", host_.Node("qva_ssl"), 200, 89},
        {"no such node", host_.Node("qva_nope"), 0xFFFFFFFFu, ENOENT},
    };
    for (const Case& c : cases) {
        qvadev_open_opts o{QVADEV_MODEL_LP64, QVADEV_OTYP_CHR, c.minor};
        errno = 0;
        EXPECT_EQ(-1, qvadev_open_ex(c.path.c_str(), O_RDWR, &o)) << c.what;
        EXPECT_EQ(c.err, errno) << c.what;
    }
    // Only root may open.
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        int fd = qvadev_open(host_.Node("qva").c_str(), O_RDWR);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Device, ThirteenConcurrentIoctlsOnTwelveOpens)
{
    std::vector<int> fds;
    for (int i = 0; i < 12; i++) {
        fds.push_back(Open());
        ASSERT_GE(fds.back(), 0);
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 13; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                qva_stats_header_s req = stats_request();
                std::vector<uint8_t> out(1720);
                qva_ioctl_block_s b{uint64_t(uintptr_t(&req)), uint64_t(uintptr_t(out.data())), 128, 1720};
                if (qvadev_ioctl(fds[size_t(t) % fds.size()], QVA_IOCTL_GET_STATS, &b) == 0 && b.out_len == 1720 &&
                    qv::load_be32(out.data() + 12) == 5505)
                    ok++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(13 * 20, ok.load());
    for (int fd : fds)
        EXPECT_EQ(0, qvadev_close(fd));
}

TEST_F(Device, TraceConfigurationRoundTrip)
{
    int fd = Open();
    ASSERT_GE(fd, 0);
    char cfg[1024] = "net.qvx,3,-file";
    qva_ioctl_block_s set{uint64_t(uintptr_t(cfg)), 0, sizeof(cfg), 0};
    ASSERT_EQ(0, qvadev_ioctl(fd, QVA_IOCTL_SET_TRACE_CONFIG, &set));
    char text[1024] = {};
    qva_ioctl_block_s get{0, uint64_t(uintptr_t(text)), 0, sizeof(text)};
    ASSERT_EQ(0, qvadev_ioctl(fd, QVA_IOCTL_GET_TRACE_CONFIG, &get));
    EXPECT_STREQ("3,-file,+line,net.qvx,", text);
    EXPECT_EQ(std::strlen(text) + 1, get.out_len);
    qvadev_close(fd);
}

// A configuration past the old 32 MiB call limit reaches the module whole: with a right header and
// a damaged body the module's reader refuses it (a module code), where the transport used to refuse
// the call (E2BIG) before the module saw it. A table answer after it shows the stream is intact.
TEST_F(Device, ConfigurationOverThirtyTwoMegabytesReachesTheModule)
{
    int fd = Open();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> image(33u << 20, 0);
    qv::store_be32(image.data(), QVX_CFG_REVISION);
    for (int i = 0; i < 3; i++)
        qv::store_be32(image.data() + 8 + 4 * i, i == 0 ? 9 : 0);
    qva_ioctl_block_s block{uint64_t(uintptr_t(image.data())), 0, uint32_t(image.size()), 0};
    errno = 0;
    int rc = qvadev_ioctl(fd, QVA_IOCTL_SET_FILTER_CONFIG, &block);
    EXPECT_LE(rc, -10000) << "errno " << errno;
    char text[1024] = {};
    qva_ioctl_block_s get{0, uint64_t(uintptr_t(text)), 0, sizeof(text)};
    EXPECT_EQ(0, qvadev_ioctl(fd, QVA_IOCTL_GET_TRACE_CONFIG, &get));
    qvadev_close(fd);
}

// Unload waits for the last close; a process that dies while reading closes its descriptor too.
TEST_F(Device, UnloadRefusedWhileOpen)
{
    std::vector<int> fds;
    for (int i = 0; i < 12; i++) {
        fds.push_back(Open(QVADEV_MODEL_LP64, i % 2 ? "qva_ssl" : "qva"));
        ASSERT_GE(fds.back(), 0);
    }
    const std::string refused = "qva: filter unload refused, rc=16";
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.WaitFor(refused, 1)) << host_.Console();
    for (size_t i = 0; i + 1 < fds.size(); i++)
        EXPECT_EQ(0, qvadev_close(fds[i]));
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.WaitFor(refused, 2)) << host_.Console();
    // Still serving.
    qva_stats_header_s req = stats_request();
    std::vector<uint8_t> out(1720);
    qva_ioctl_block_s b{uint64_t(uintptr_t(&req)), uint64_t(uintptr_t(out.data())), 128, 1720};
    EXPECT_EQ(0, qvadev_ioctl(fds.back(), QVA_IOCTL_GET_STATS, &b));
    EXPECT_EQ(0, qvadev_close(fds.back()));

    // A reader killed while it waits.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        int fd = Open();
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        char buf[64];
        qvadev_read(fd, buf, sizeof(buf));
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.WaitFor(refused, 3)) << host_.Console();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    // The host notices the hang-up in its own time: ask until it lets go.
    for (int i = 0; i < kGuardMs / 20 && host_.Count("unloaded\n") == 0; i++) {
        host_.Signal(SIGTERM);
        host_.WaitFor("\n", host_.Count("\n") + 1);
    }
    EXPECT_EQ(0, host_.Wait());
    EXPECT_EQ(1, host_.Count("unloaded\n")) << host_.Console();
}

TEST(Client, DeviceDirectoryFromEnvironment)
{
    struct Case {
        const char* env;
        const char* path;
        const char* want;
    } cases[] = {
        {"/run/qvatest", "/dev/qva", "/run/qvatest/qva"},
        {"/run/qvatest", "/dev/qva_ssl", "/run/qvatest/qva_ssl"},
        {"/run/qvatest", "/tmp/qva", "/tmp/qva"},
        {"", "/dev/qva", "/dev/qva"},
        {nullptr, "/dev/qva", "/dev/qva"},
    };
    for (const Case& c : cases) {
        if (c.env)
            setenv("QVA_DEVDIR", c.env, 1);
        else
            unsetenv("QVA_DEVDIR");
        char buf[256];
        ASSERT_EQ(0, qvadev_resolve(c.path, buf, sizeof(buf)));
        EXPECT_STREQ(c.want, buf) << (c.env ? c.env : "(unset)");
    }
    unsetenv("QVA_DEVDIR");
    char tiny[8];
    EXPECT_EQ(-1, qvadev_resolve("/dev/qva_ssl", tiny, sizeof(tiny)));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST(HostProgram, InfoNamesTheDriver)
{
    std::string cmd = self_dir() + "/qva_filter --info";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[256] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof(line), p));
    EXPECT_EQ(0, pclose(p));
    EXPECT_STREQ("qva_dev driver 9.0.0.5505\n", line);
}

// A device directory the nodes cannot be made in: the host stops, and its console names the node's
// path and the reason.
TEST(HostProgram, DeviceNodeFailuresNameThePathAndReason)
{
    char tmpl[] = "/tmp/qva-devdir-XXXXXX";
    std::string base = mkdtemp(tmpl);
    std::string file = base + "/plain", busy = base + "/busy", deep = base + "/" + std::string(120, 'd');
    ASSERT_EQ(0, system(("touch " + file + " && mkdir " + busy + " " + deep + " && echo keep >" + busy + "/qva").c_str()));
    struct Case {
        std::string dir, node, reason;
    } cases[] = {
        {base + "/missing", base + "/missing/qva", std::strerror(ENOENT)},
        {file, file + "/qva", std::strerror(ENOTDIR)},
        {busy, busy + "/qva", "exists and is not a socket; left in place"},
        {deep, deep + "/qva", "path longer than a socket address holds"},
    };
    for (const Case& c : cases) {
        std::string cmd = self_dir() + "/qva_filter --devdir '" + c.dir + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.dir;
        EXPECT_NE(std::string::npos, out.find("cannot create device node " + c.node + ": " + c.reason)) << out;
    }
    // What was in the way stays as it was.
    FILE* kept = fopen((busy + "/qva").c_str(), "r");
    ASSERT_NE(nullptr, kept);
    char word[8] = {};
    EXPECT_NE(nullptr, fgets(word, sizeof(word), kept));
    fclose(kept);
    EXPECT_STREQ("keep\n", word);
    EXPECT_EQ(0, system(("rm -rf " + base).c_str()));
}

} // namespace

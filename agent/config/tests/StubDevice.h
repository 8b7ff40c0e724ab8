#pragma once
// A stand-in for the filter module's device node: a Unix-domain socket that answers the device
// client's frames (open, ioctl, read, close) as the tests tell it. Every ioctl is recorded with its
// command word and the lengths of its argument block.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qva_ioctl.h"
#include "qvadev/qvadev.h"
#include "qvadev/qvadev_proto.h"

namespace agenttest {

struct StubCall {
    uint32_t cmd;
    uint32_t in_len;
    uint32_t out_len;
    std::vector<uint8_t> in; // the input bytes as sent
};

class StubDevice {
public:
    // Answers one ioctl: the result code; out (out_len bytes) and produced may be changed.
    using Handler = std::function<int(const StubCall& call, uint8_t* out, uint32_t& produced)>;

    explicit StubDevice(const std::string& path) : m_Path(path)
    {
        m_Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_Listen, 64) != 0)
            std::abort();
        m_Acceptor = std::thread([this] { Accept(); });
    }

    ~StubDevice()
    {
        m_Stop = true;
        shutdown(m_Listen, SHUT_RDWR);
        close(m_Listen);
        m_Acceptor.join();
        {
            std::lock_guard<std::mutex> g(m_Lock);
            for (int fd : m_Conns)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_Workers)
            t.join();
        unlink(m_Path.c_str());
    }

    void SetHandler(Handler h)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Handler = std::move(h);
    }
    // Data for the next device reads, one chunk per read.
    void QueueRead(std::vector<uint8_t> chunk)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Reads.push_back(std::move(chunk));
    }
    std::vector<StubCall> Calls()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Calls;
    }
    int Frames() const { return m_Frames.load(); }
    int Opens() const { return m_Opens.load(); }
    int Closes() const { return m_Closes.load(); }

private:
    void Accept()
    {
        for (;;) {
            int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (m_Stop)
                    return;
                continue;
            }
            std::lock_guard<std::mutex> g(m_Lock);
            m_Conns.push_back(fd);
            m_Workers.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Reply(int fd, const qvadev_frame& req, int32_t rc, const std::vector<uint8_t>& extra, uint32_t count)
    {
        qvadev_reply_msg r{rc, count};
        qvadev_frame f{req.type | QVADEV_REPLY, req.seq, uint32_t(sizeof r + extra.size()), 0};
        std::vector<uint8_t> out(sizeof f + sizeof r + extra.size());
        std::memcpy(out.data(), &f, sizeof f);
        std::memcpy(out.data() + sizeof f, &r, sizeof r);
        if (!extra.empty())
            std::memcpy(out.data() + sizeof f + sizeof r, extra.data(), extra.size());
        qvadev_send_all(fd, out.data(), out.size());
    }

    void Serve(int fd)
    {
        for (;;) {
            qvadev_frame f;
            if (!qvadev_recv_all(fd, &f, sizeof f, nullptr, nullptr))
                break;
            std::vector<uint8_t> p(f.len);
            if (f.len && !qvadev_recv_all(fd, p.data(), f.len, nullptr, nullptr))
                break;
            m_Frames++;
            if (f.type == QVADEV_OPEN) {
                m_Opens++;
                Reply(fd, f, 0, {}, 0);
            } else if (f.type == QVADEV_CLOSE) {
                m_Closes++;
                Reply(fd, f, 0, {}, 0);
                break;
            } else if (f.type == QVADEV_READ) {
                qvadev_rw_msg m;
                std::memcpy(&m, p.data(), sizeof m);
                std::vector<uint8_t> chunk;
                {
                    std::lock_guard<std::mutex> g(m_Lock);
                    if (!m_Reads.empty()) {
                        chunk = std::move(m_Reads.front());
                        m_Reads.pop_front();
                    }
                }
                if (chunk.size() > m.len)
                    chunk.resize(m.len);
                Reply(fd, f, 0, chunk, uint32_t(chunk.size()));
            } else if (f.type == QVADEV_IOCTL) {
                Ioctl(fd, f, p);
            } else {
                Reply(fd, f, EINVAL, {}, 0);
            }
        }
        close(fd);
    }

    struct Region {
        uint64_t addr;
        uint32_t len;
        uint32_t flags;
        uint8_t* bytes;
    };

    static uint8_t* At(std::vector<Region>& regions, uint64_t addr, uint32_t len)
    {
        for (auto& r : regions)
            if (addr >= r.addr && addr + len <= r.addr + r.len)
                return r.bytes + (addr - r.addr);
        return nullptr;
    }

    void Ioctl(int fd, const qvadev_frame& f, std::vector<uint8_t>& p)
    {
        qvadev_ioctl_msg m;
        std::memcpy(&m, p.data(), sizeof m);
        size_t pos = sizeof m;
        std::vector<Region> regions(m.nregions);
        for (auto& r : regions) {
            qvadev_region_msg rm;
            std::memcpy(&rm, p.data() + pos, sizeof rm);
            pos += sizeof rm;
            r = {rm.addr, rm.len, rm.flags, nullptr};
        }
        for (auto& r : regions) {
            r.bytes = p.data() + pos;
            pos += r.len;
        }
        qva_ioctl_block_s block{};
        uint8_t* b = At(regions, m.arg, sizeof block);
        if (b)
            std::memcpy(&block, b, sizeof block);
        StubCall call{m.cmd, block.in_len, block.out_len, {}};
        if (uint8_t* in = block.in && block.in_len ? At(regions, block.in, block.in_len) : nullptr)
            call.in.assign(in, in + block.in_len);
        uint8_t* out = block.out && block.out_len ? At(regions, block.out, block.out_len) : nullptr;
        uint32_t produced = block.out_len;
        Handler h;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Calls.push_back(call);
            h = m_Handler;
        }
        int rc = h ? h(call, out, produced) : 0;
        if (b) {
            block.out_len = produced;
            std::memcpy(b, &block, sizeof block);
        }
        std::vector<uint8_t> extra;
        uint32_t count = 0;
        for (uint32_t i = 0; i < regions.size(); i++) {
            if (!(regions[i].flags & QVADEV_REGION_WRITE))
                continue;
            qvadev_region_back back{i, regions[i].len};
            const uint8_t* bp = reinterpret_cast<const uint8_t*>(&back);
            extra.insert(extra.end(), bp, bp + sizeof back);
            extra.insert(extra.end(), regions[i].bytes, regions[i].bytes + regions[i].len);
            count++;
        }
        Reply(fd, f, rc, extra, count);
    }

    std::string m_Path;
    int m_Listen = -1;
    std::atomic<bool> m_Stop{false};
    std::thread m_Acceptor;
    std::mutex m_Lock;
    std::vector<int> m_Conns;
    std::vector<std::thread> m_Workers;
    Handler m_Handler;
    std::deque<std::vector<uint8_t>> m_Reads;
    std::vector<StubCall> m_Calls;
    std::atomic<int> m_Frames{0};
    std::atomic<int> m_Opens{0};
    std::atomic<int> m_Closes{0};
};

}  // namespace agenttest

// The pcap hook back-end: frames from capture files or from the caller pass through the module's
// hooks as stack message chains; verdicts and injected frames go to a pcapng file. No privileges.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvahost {

// A pcapng writer: one section, one interface per distinct name, packet blocks with a comment and
// the direction flag.
class PcapngWriter {
public:
    ~PcapngWriter();
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return f_ != nullptr; }
    // direction: 0 inbound, 1 outbound.
    void Write(const std::string& ifname, const uint8_t* frame, uint32_t len, int direction, const std::string& comment);

private:
    uint32_t InterfaceId(const std::string& ifname);
    FILE* f_ = nullptr;
    std::vector<std::string> ifs_;
};

struct PcapInterface {
    std::string name;
    uint8_t mac[6] = {};
    uint32_t mac_len = 6;
    uint32_t mtu = 1500;
};

// The stand-in stack of the pcap back-end. Install() fills the module's stack table; it must run
// before the module loads. One instance at a time.
class PcapHooks {
public:
    PcapHooks();
    ~PcapHooks();
    void AddInterface(const PcapInterface& i);
    void Install();
    void Uninstall();
    bool OpenOutput(const std::string& path) { return out_.Open(path); }

    // Runs one frame through the hook of its direction. `splits` are the offsets (from the frame start)
    // where a new message block begins. The hook's answer: 0 on, -1 dropped; -2 when no hook is
    // registered or the interface is unknown.
    int Feed(const std::string& ifname, int direction, const uint8_t* frame, uint32_t len,
             const std::vector<uint32_t>& splits = {}, uint32_t mark = 0);
    // Replays a pcap or pcapng file; counts of frames passed and dropped.
    int Replay(const std::string& path, const std::string& ifname, int direction, uint64_t* passed,
               uint64_t* dropped, std::string* err);

    // Frames the module sent (link header included).
    std::vector<std::vector<uint8_t>> injected;

private:
    friend struct PcapStackGlue;
    std::vector<PcapInterface> ifs_;
    PcapngWriter out_;
};

} // namespace qvahost

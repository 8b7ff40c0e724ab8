#pragma once
// The packet-capture log "qva_pcap": the module's capture records (class 64) as a libpcap file,
// rotated by size like the event log. Nothing here reads it back; captures are not downloadable.

#include <string>

#include "agent/events/LoggerThread.h"

namespace GFAgent {

class CLogPcapThread : public CLoggerThread {
public:
    explicit CLogPcapThread(const std::string& directory = {});
    std::string GetThreadName() const override { return "CLogPcapThread"; }

    bool BinaryToAscii(const void* record, std::string& text, long long& firstTime, long long& lastTime) override;
    bool GetLogData(_Driver, long, long, const std::string&, LogDataCallback, void*) override { return false; }
    bool GetLogData(long, long, const std::string&, LogDataCallback, void*) { return false; }

    // The capture record (16-byte header and the captured bytes) of a module record of `length` bytes.
    static std::string BuildCapture(const uint8_t* record, size_t length);
    // The 24-byte file header, in the host's byte order.
    static std::string FileHeader();

protected:
    bool ProcessLogEntry(const std::string& text, const long long& time, const void* record) override;
    bool WriteFileHeader() override;

private:
    uint32_t m_ConfigTick = 0;
};

}  // namespace GFAgent

#include "agent/events/LogPcapThread.h"

#include <cstring>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "common/byteorder.h"

namespace GFAgent {

namespace {

template <typename T>
void Put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Up to `want` header bytes from a slot of `have` bytes; what the slot lacks becomes NOP options
// (0x01), so the packet data stays where the header's own length says it starts.
void PutHeader(std::string& out, const uint8_t* slot, size_t have, size_t want)
{
    size_t n = std::min(have, want);
    out.append(reinterpret_cast<const char*>(slot), n);
    out.append(want - n, '\x01');
}

} // namespace

CLogPcapThread::CLogPcapThread(const std::string& directory) : CLoggerThread(nullptr, "qva_pcap", directory)
{
    SetDriverName("qva_pcap");
    SetCacheParameters(0, 0, 0);
    SetBinaryMode(true);
}

std::string CLogPcapThread::FileHeader()
{
    std::string h;
    Put<uint32_t>(h, 0xA1B2C3D4);
    Put<uint16_t>(h, 2);
    Put<uint16_t>(h, 4);
    Put<int32_t>(h, 0);
    Put<uint32_t>(h, 0);
    Put<uint32_t>(h, 65536);
    Put<uint32_t>(h, 1);
    return h;
}

bool CLogPcapThread::WriteFileHeader()
{
    if (!IsFileOpen())
        return false;
    std::string h = FileHeader();
    return WriteRawData(h.size(), h.data());
}

std::string CLogPcapThread::BuildCapture(const uint8_t* b, size_t length)
{
    using qv::load_be16;
    using qv::load_be32;
    uint32_t flags = load_be32(b + 36);
    size_t dataLen = length > QVA_LOG_ENTRY_SIZE ? std::min<size_t>(load_be16(b + 76), length - QVA_LOG_ENTRY_SIZE) : 0;
    const uint8_t* data = b + QVA_LOG_ENTRY_SIZE;
    std::string bytes;
    if (flags & QVA_LF_DATA) {
        bytes.assign(reinterpret_cast<const char*>(data), dataLen);
    } else {
        if (flags & QVA_LF_ETH)
            bytes.append(reinterpret_cast<const char*>(b + QVA_LOG_OFF_ETH_DST), 14);
        uint8_t proto = 0;
        if (flags & QVA_LF_IPV4) {
            PutHeader(bytes, b + 116, 40, size_t(b[116] & 15) * 4);
            proto = b[QVA_LOG_OFF_IP4_PROTO];
        } else if (flags & QVA_LF_IPV6) {
            PutHeader(bytes, b + 116, 40, 40);
            proto = b[QVA_LOG_OFF_IP6_NEXT];
        }
        if (flags & QVA_LF_TRANSPORT) {
            size_t want = 0;
            if (proto == 6)
                want = size_t(b[168] >> 4) * 4;
            else if (proto == 17 || proto == 1 || proto == 58)
                want = 8;
            PutHeader(bytes, b + 156, 20, want);
        }
        bytes.append(reinterpret_cast<const char*>(data), dataLen);
    }
    std::string out;
    out.reserve(16 + bytes.size());
    Put<uint32_t>(out, load_be32(b));
    Put<uint32_t>(out, load_be32(b + 4));
    Put<uint32_t>(out, uint32_t(bytes.size()));
    Put<uint32_t>(out, load_be32(b + 52));
    out += bytes;
    return out;
}

bool CLogPcapThread::BinaryToAscii(const void* record, std::string& text, long long& firstTime, long long& lastTime)
{
    const auto* b = static_cast<const uint8_t*>(record);
    firstTime = (long long)qv::load_be32(b) * 1000000 + qv::load_be32(b + 4);
    lastTime = firstTime;
    text = BuildCapture(b, m_RecordLength);
    return true;
}

bool CLogPcapThread::ProcessLogEntry(const std::string&, const long long&, const void*)
{
    Syslog().SetSyslogEnabled(false);
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (config && config->getConfigurationTickCount() != m_ConfigTick) {
        m_ConfigTick = config->getConfigurationTickCount();
        int sizeKiB = 0, files = 0, maxEntries = 0, maxAge = 0, maxIdle = 0;
        std::unique_ptr<IpSpaceList> ignore;
        config->getAgentConfigurationPacketFilterLog(&sizeKiB, &files, &ignore, &maxEntries, &maxAge, &maxIdle);
        if (sizeKiB > 0)
            SetMaxFileSizeKiB(sizeKiB);
        if (files > 0)
            SetNumberOfOldCopies(files - 1);
    }
    return true;
}

} // namespace GFAgent

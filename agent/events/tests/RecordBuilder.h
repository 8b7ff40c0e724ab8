#pragma once
// Crafted module log records for the driver-event tests and fuzzers.

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_log.h"

namespace eventstest {

class Record {
public:
    Record() : m_Bytes(QVA_LOG_ENTRY_SIZE, 0)
    {
        Be32(16, QVA_LOG_ENTRY_SIZE);
        Be32(96, 1);
    }
    Record& Be16(size_t off, uint16_t v)
    {
        qv::store_be16(m_Bytes.data() + off, v);
        return *this;
    }
    Record& Be32(size_t off, uint32_t v)
    {
        qv::store_be32(m_Bytes.data() + off, v);
        return *this;
    }
    Record& Byte(size_t off, uint8_t v)
    {
        m_Bytes[off] = v;
        return *this;
    }
    Record& Flags(uint32_t f) { return Be32(36, f); }
    Record& AddFlags(uint32_t f) { return Be32(36, qv::load_be32(m_Bytes.data() + 36) | f); }
    Record& DFlags(uint32_t f) { return Be32(84, f); }
    Record& Time(uint32_t sec, uint32_t usec = 0) { return Be32(0, sec).Be32(4, usec).Be32(88, sec).Be32(92, usec); }
    Record& Code(int16_t code) { return Be16(22, uint16_t(code)); }
    Record& Action(int16_t a) { return Be16(20, uint16_t(a)); }
    Record& Rule(uint32_t id) { return Be32(24, id); }
    // Ethernet header: destination, source, type.
    Record& Ethernet(const uint8_t dst[6], const uint8_t src[6], uint16_t type)
    {
        std::memcpy(&m_Bytes[102], dst, 6);
        std::memcpy(&m_Bytes[108], src, 6);
        Be16(114, type);
        return AddFlags(QVA_LF_ETH);
    }
    // IPv4 header in the IP slot (IHL 5 unless given) and the addresses.
    Record& Ipv4(uint32_t src, uint32_t dst, uint8_t proto, uint8_t ihl = 5)
    {
        m_Bytes[116] = uint8_t(0x40 | ihl);
        m_Bytes[124] = 64;
        m_Bytes[125] = proto;
        Be32(128, src).Be32(132, dst);
        return AddFlags(QVA_LF_IPV4);
    }
    Record& Ipv6(const uint8_t src[16], const uint8_t dst[16], uint8_t next)
    {
        m_Bytes[116] = 0x60;
        m_Bytes[122] = next;
        std::memcpy(&m_Bytes[124], src, 16);
        std::memcpy(&m_Bytes[140], dst, 16);
        return AddFlags(QVA_LF_IPV6);
    }
    Record& Tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint8_t dataOffsetWords = 5)
    {
        Be16(156, sport).Be16(158, dport);
        m_Bytes[168] = uint8_t(dataOffsetWords << 4);
        m_Bytes[169] = flags;
        return AddFlags(QVA_LF_TRANSPORT);
    }
    Record& Udp(uint16_t sport, uint16_t dport)
    {
        Be16(156, sport).Be16(158, dport);
        return AddFlags(QVA_LF_TRANSPORT);
    }
    Record& Data(const std::vector<uint8_t>& data)
    {
        m_Bytes.resize(QVA_LOG_ENTRY_SIZE);
        m_Bytes.insert(m_Bytes.end(), data.begin(), data.end());
        Be16(76, uint16_t(data.size()));
        return Be32(84, qv::load_be32(m_Bytes.data() + 84) | QVA_LD_DATA_FOLLOWS);
    }
    Record& Note(const std::vector<uint8_t>& note)
    {
        Be16(56, uint16_t(note.size()));
        std::memcpy(&m_Bytes[60], note.data(), std::min<size_t>(note.size(), QVA_LOG_NOTE_SIZE));
        return *this;
    }
    const uint8_t* data() const { return m_Bytes.data(); }
    size_t size() const { return m_Bytes.size(); }
    std::string str() const { return std::string(reinterpret_cast<const char*>(m_Bytes.data()), m_Bytes.size()); }
    qva_log_entry_s* header() { return reinterpret_cast<qva_log_entry_s*>(m_Bytes.data()); }
    const uint8_t* payload() const { return m_Bytes.data() + QVA_LOG_ENTRY_SIZE; }
    unsigned payloadSize() const { return unsigned(m_Bytes.size() - QVA_LOG_ENTRY_SIZE); }

private:
    std::vector<uint8_t> m_Bytes;
};

inline uint32_t Ip(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

}  // namespace eventstest

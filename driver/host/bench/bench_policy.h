// The realistic packet-rule policy the benchmarks share: 70 % host allow rules (one remote IPv4 host
// and one service port each; every 50th host is one of 198.18.0.1-200), then 30 % deny rules by
// destination port range (five ports each, within 10000-59999), then a final deny; no rule logs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

inline constexpr uint16_t kServices[] = {22, 25, 53, 80, 110, 143, 443, 993, 3306, 5432, 8080, 8443};

// As filter XML for qvc (priorities keep the order: allows, port-range denies, final deny).
inline std::string PolicyXml(uint32_t n)
{
    std::string x = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    " <InterfaceConfig interface=\"0\"/>\n <PacketEngine>\n";
    std::mt19937 rnd(24);
    uint32_t n_allow = (n - 1) * 7 / 10, n_deny = n - 1 - n_allow;
    char row[512];
    for (uint32_t i = 0; i < n_allow; i++) {
        uint16_t port = kServices[rnd() % 12];
        uint32_t host = i % 50 == 0 ? 0xC6120001 + rnd() % 200 : 0x0A000000 + i;
        std::snprintf(row, sizeof row,
                      "  <PacketFilter type=\"1\" id=\"%u\" protocol=\"%u\" frameType=\"2048\" priority=\"3\" filterAction=\"1\" "
                      "packetDirection=\"1\" disableLog=\"true\"><SourceInfo ip=\"%u.%u.%u.%u\"/>"
                      "<DestInfo ports=\"%u\"/></PacketFilter>\n",
                      2000 + i, port == 53 ? 17u : 6u, host >> 24, host >> 16 & 255, host >> 8 & 255, host & 255, port);
        x += row;
    }
    for (uint32_t i = 0; i < n_deny; i++) {
        uint32_t lo = 10000 + 5 * (i % 10000);
        std::snprintf(row, sizeof row,
                      "  <PacketFilter type=\"1\" id=\"%u\" protocol=\"%u\" frameType=\"2048\" priority=\"2\" "
                      "filterAction=\"2\" packetDirection=\"1\" disableLog=\"true\"><DestInfo ports=\"%u-%u\"/>"
                      "</PacketFilter>\n",
                      30000 + i, i % 2 ? 17u : 6u, lo, lo + 4);
        x += row;
    }
    x += "  <PacketFilter type=\"1\" id=\"1\" protocol=\"0\" frameType=\"2048\" priority=\"1\" filterAction=\"2\" "
         "packetDirection=\"1\" disableLog=\"true\"/>\n";
    return x + " </PacketEngine>\n</fset>\n";
}


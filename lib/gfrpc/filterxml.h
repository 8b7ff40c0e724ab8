// The filter-XML form of the configuration records that the packet writer prints inside PacketEngine:
// the compiler's element and attribute names, and only the fields the compiler accepts (a list's name
// and description stay out).
#pragma once

#include <string>

#include "gfrpc/secconfig.h"

namespace GFRpc {

// One element per item, each on its own line indented by `depth` steps.
void PrintFilterXml(const CIPLists& lists, std::string& out, int depth);
void PrintFilterXml(const CMacLists& lists, std::string& out, int depth);
void PrintFilterXml(const CPortLists& lists, std::string& out, int depth);
void PrintFilterXml(const CSchedules& schedules, std::string& out, int depth);
void PrintFilterXml(const CLoggingPolicys& policies, std::string& out, int depth);

// ` name="value"` for each PacketFilter attribute of the filter (protocol and frame type included).
std::string PacketFilterAttributes(const CPacketFilter& filter);
// The Flags, SourceInfo and DestInfo children, each on its own line.
void PrintPacketFilterChildren(const CPacketFilter& filter, std::string& out, int depth);

// TCP flags as the compiler's number: a number in C notation, or names (FIN SYN RST PSH ACK URG ECE
// CWR, any case) separated by blanks, commas or '|'. -1 for text that is neither.
long TcpFlagsValue(const std::string& text);
// An Ethernet frame type as a number: C notation, or IP, IPV4, ARP, REVARP, IPV6. -1 for other text.
long FrameTypeValue(const std::string& text);

} // namespace GFRpc

// The host's network interfaces as the core library reports them.
#pragma once

#include <map>
#include <string>

#include "qvacore/records.h"

namespace QvaCore {

// One record per interface name that getifaddrs reports, in the order the names first appear: an
// address label such as "eth0:1" is a name of its own. `id` is the interface index, `mac` the hardware
// address as lower-case "aa:bb:cc:dd:ee:ff" (a label carries its device's), `notConnected` is set when
// the link is not running, `dhcp` and `bridge` are its device's (GetInterfaceLinkFacts). With
// `withAddresses` each record lists its IPv4 and IPv6 addresses (`ips`: `id` 4 or 6, `name` the
// address text). The records are appended to `interfaces`. On failure `code`
// is the system error number, `text` says what failed, and the result is false.
bool GetPlatformInterfaces(CInterfaces& interfaces, bool withAddresses, int& code, std::string& text);

// What rtnetlink tells of a device beyond getifaddrs: whether an address of it is leased (not
// permanent, as a DHCP client adds it) and the bridge it is a port of (empty when none). Keyed by
// device name; it follows the calling thread's network namespace. False when the kernel could not
// be asked.
struct CLinkFacts {
    bool dhcp = false;
    std::string bridge;
};
bool GetInterfaceLinkFacts(std::map<std::string, CLinkFacts>& facts);

}  // namespace QvaCore

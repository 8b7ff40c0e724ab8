// The host's listening sockets, read from the kernel's tables in /proc/net.
#pragma once

#include "qvacore/records.h"

namespace QvaCore {

// Every listening TCP socket and unconnected UDP socket (IPv4 and IPv6), with the process that
// holds it when it can be seen. False when no table could be read.
bool ReadListenPorts(CListenPorts& ports);

// The listening ports as host data: one record per socket, type "listenPort", key
// "<protocol>:<address>:<port>", attributes protocol, address, port and, with `detail` "detailed",
// process, processId, path, user, userId, group, groupId, created (the process's start in seconds
// since 1970) and listeners (how many processes hold the socket). `resultType` is kept as given.
bool GetHmdListenPorts(int resultType, const std::string& detail, CHostMetaDataQueryResult& result);

} // namespace QvaCore

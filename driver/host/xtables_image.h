// A legacy iptables table as the kernel hands it to the iptables tools, read in-process: what a
// watch compares to tell a changed table from an unchanged one without running a program.
#pragma once

#include <string>

namespace qvahost {

// The table `table` of the family (AF_INET or AF_INET6) of this network namespace: its hooks'
// entry points, its size and its rules, with the packet and byte counters left out, so that two
// images are equal exactly when nothing of the rules changed. false when the kernel will not hand
// it out (no legacy table of that name, no privilege) or it is beyond `max_bytes`.
bool XtablesImage(int family, const char* table, std::string* image, size_t max_bytes = 16u << 20);

} // namespace qvahost

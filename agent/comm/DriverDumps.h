#pragma once
// The module's state as the texts of the diagnostic package's DRVR part: each read through the
// configuration thread and dumped; no text when the read fails.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace GFAgent {

class CConfigUpdateThread;

// "qva_stats.txt"
std::optional<std::string> AddDriverStatistics(CConfigUpdateThread& thread);
// "qva_variables.txt"
std::optional<std::string> AddDriverVariables(CConfigUpdateThread& thread);
// "qva_conn_track.txt"
std::optional<std::string> AddDriverConnTrack(CConfigUpdateThread& thread);
// "qva_blacklist.txt"
std::optional<std::string> AddDriverBlacklist(CConfigUpdateThread& thread);
// The four in that order as (entry name, text); false at the first that fails.
bool AddDriverContent(CConfigUpdateThread& thread, std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace GFAgent

#include "agent/comm/DriverDumps.h"

#include <cstring>

#include "agent/comm/gf_dump.h"
#include "agent/config/ConfigUpdateThread.h"
#include "common/qva_stats.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "Diag";

}  // namespace

std::optional<std::string> AddDriverStatistics(CConfigUpdateThread& thread)
{
    QvaCore::LogTrace(kTrace, "AddDriverStatistics()");
    std::vector<uint8_t> record(QVA_STATS_RECORD_SIZE);
    qva_stats_header_s request = qva_stats_request(uint64_t(uintptr_t(record.data() + QVA_STATS_HEADER_SIZE)));
    std::memcpy(record.data(), &request, sizeof request);
    QvaCore::LogTrace(kTrace, "AddDriverStatistics() - about to get stats");
    if (!thread.getDriverStatistics(record.data(), uint32_t(record.size())))
        return std::nullopt;
    QvaCore::LogTrace(kTrace, "AddDriverStatistics() - got stats");
    // The dump trusts the counts: a record that claims more than was read is not dumped.
    const auto* h = reinterpret_cast<const qva_stats_header_s*>(record.data());
    if (h->n_counters.get() > QVA_STATS_COUNTERS || h->n_cpus.get() > 1) {
        QvaCore::LogError("The module's statistics record does not fit its buffer (%u counters, %u CPU blocks)",
                          unsigned(h->n_counters.get()), unsigned(h->n_cpus.get()));
        return std::nullopt;
    }
    std::string text;
    gf_dump_s printer{tosprintf, &text};
    gf_dump_stats(&printer, record.data());
    QvaCore::LogTrace(kTrace, "AddDriverStatistics() - dumped stats");
    return text;
}

std::optional<std::string> AddDriverVariables(CConfigUpdateThread& thread)
{
    QvaCore::LogTrace(kTrace, "AddDriverVariables()");
    std::vector<qva_filter_variable_s> vars(GF_DUMP_VARIABLES);
    for (uint32_t i = 0; i < vars.size(); i++)
        vars[i] = {i, 0};
    if (!thread.getDriverVariables(vars.data(), vars.size()))
        return std::nullopt;
    std::string text;
    gf_dump_s printer{tosprintf, &text};
    for (const auto& v : vars)
        gf_dump_filter_variable(&printer, &v, nullptr);
    return text;
}

std::optional<std::string> AddDriverConnTrack(CConfigUpdateThread& thread)
{
    QvaCore::LogTrace(kTrace, "AddDriverConnTrack()");
    std::vector<uint8_t> list;
    if (!thread.getDriverConnTrack(list))
        return std::nullopt;
    std::string text;
    gf_dump_s printer{tosprintf, &text};
    gf_dump_all_conn_track(&printer, list.data());
    return text;
}

std::optional<std::string> AddDriverBlacklist(CConfigUpdateThread& thread)
{
    QvaCore::LogTrace(kTrace, "AddDriverBlacklist()");
    std::vector<uint8_t> record;
    if (!thread.getDriverBlacklist(record))
        return std::nullopt;
    // Entries the header names must lie inside what was read.
    const uint8_t* h = record.data();
    for (unsigned which = 0; which < 2; which++) {
        uint64_t end = 40 + uint64_t(qv::load_be32(h + 4 * which)) +
                       uint64_t(qv::load_be32(h + 12 + 4 * which)) * qv::load_be32(h + 24 + 4 * which);
        if (end > record.size()) {
            QvaCore::LogError("The module's blacklist record does not fit its buffer");
            return std::nullopt;
        }
    }
    std::string text;
    gf_dump_s printer{tosprintf, &text};
    gf_dump_blacklist(&printer, record.data());
    return text;
}

bool AddDriverContent(CConfigUpdateThread& thread, std::vector<std::pair<std::string, std::string>>& entries)
{
    QvaCore::LogTrace(kTrace, "AddDriverContent()");
    static const struct {
        const char* name;
        std::optional<std::string> (*make)(CConfigUpdateThread&);
    } parts[] = {
        {"qva_stats.txt", AddDriverStatistics},
        {"qva_variables.txt", AddDriverVariables},
        {"qva_conn_track.txt", AddDriverConnTrack},
        {"qva_blacklist.txt", AddDriverBlacklist},
    };
    for (const auto& part : parts) {
        std::optional<std::string> text = part.make(thread);
        if (!text)
            return false;
        entries.emplace_back(part.name, std::move(*text));
    }
    return true;
}

}  // namespace GFAgent

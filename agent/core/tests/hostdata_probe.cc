// Prints the agent's host data one record a line ("type|key|name=value|..."), so that tests can run it
// where they arrange the host (a private mount namespace) and compare it with the system's tools.
// usage: hostdata_probe users|groups|software [root]|processes [argument...]|security <path>|bench <rounds>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/InstalledSoftware.h"
#include "qvacore/records.h"

namespace {

void Print(const QvaCore::CHostMetaDataQueryResult& result)
{
    for (const auto& record : result.items->items) {
        std::string line = record->type + "|" + record->key;
        for (const auto& a : record->attributes)
            line += "|" + a->name + "=" + a->value;
        std::puts(line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    CAgentApp app;
    std::string what = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    QvaCore::CHostMetaDataQueryResult result;
    bool ok = false;
    if (what == "users")
        ok = app.GetHmdUsers(result);
    else if (what == "groups")
        ok = app.GetHmdGroups(result);
    else if (what == "processes")
        ok = app.GetHmdProcesses(result, static_cast<int>(args.size()), args.data());
    else if (what == "software")
        ok = GFAgent::CInstalledSoftware(args.empty() ? "/" : args[0]).GetHmdInstalledSoftware(result);
    else if (what == "security" && !args.empty()) {
        std::string ownerId, ownerName, groupId, groupName, ids, names;
        ok = app.FileGetSecurityInfo(args[0], ownerId, ownerName, groupId, groupName, ids, names);
        std::printf("%s|%s|%s|%s\n%s\n%s\n", ownerId.c_str(), ownerName.c_str(), groupId.c_str(), groupName.c_str(),
                    ids.c_str(), names.c_str());
        return ok ? 0 : 1;
    } else if (what == "bench") {
        // Users and groups, listed the given number of times: the benchmark's side of the ratio.
        int rounds = args.empty() ? 1 : std::atoi(args[0].c_str());
        size_t count = 0;
        for (int i = 0; i < rounds; ++i) {
            QvaCore::CHostMetaDataQueryResult users, groups;
            app.GetHmdUsers(users);
            app.GetHmdGroups(groups);
            count += users.items->items.size() + groups.items->items.size();
        }
        std::printf("%zu\n", count);
        return 0;
    } else {
        return 2;
    }
    Print(result);
    return ok ? 0 : 1;
}

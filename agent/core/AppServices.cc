// Services of the application object to the other threads.

#include "agent/core/AgentApp.h"
#include "agent/core/AgentEnvironment.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/interfaces.h"

namespace {

// An address label: a ':' after the first character of the name.
bool IsLogicalInterface(const std::string& name)
{
    size_t colon = name.find(':');
    return colon != std::string::npos && colon > 0;
}

}  // namespace

bool CAgentApp::GetInterfaces(QvaCore::CInterfaces& interfaces, bool withAddresses, int& code, std::string& text)
{
    if (!QvaCore::GetPlatformInterfaces(interfaces, withAddresses, code, text))
        return false;
    auto& items = interfaces.items;
    for (size_t i = 0; i < items.size();) {
        if (!IsLogicalInterface(items[i]->name)) {
            ++i;
            continue;
        }
        const std::string& mac = items[i]->mac;
        std::string device = items[i]->name.substr(0, items[i]->name.find(':'));
        // Paired by hardware address; a device without one pairs only with its own name, so that two
        // address-less devices never share addresses.
        QvaCore::CInterface* partner = nullptr;
        for (size_t j = 0; j < items.size() && !partner; ++j)
            if (j != i && !IsLogicalInterface(items[j]->name) && items[j]->mac == mac &&
                (!mac.empty() || items[j]->name == device))
                partner = items[j].get();
        if (partner)
            for (auto& ip : items[i]->ips)
                partner->ips.push_back(std::move(ip));
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

QvaCore::CExecResult CAgentApp::Execute(const std::string& command, const std::vector<std::string>& arguments,
                                        unsigned timeoutMs)
{
    std::string joined;
    for (const auto& argument : arguments)
        joined += (joined.empty() ? "" : " ") + argument;
    QvaCore::LogTrace(s_Trace, "Executing: %.256s %s", command.c_str(), joined.c_str());
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return QvaCore::Execute(argv, timeoutMs, 16u << 20, GFAgent::GetAgentEnvironment());
}

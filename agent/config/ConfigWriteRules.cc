// The configuration thread's three writing passes over the packet and payload writers.
#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/PacketDriverInterface.h"
#include "agent/config/PayloadDriverInterface.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Cfg";
}

void CConfigUpdateThread::SetInterfaceIndexFn(const InterfaceIndexFn& fn)
{
    for (auto& driver : m_pDrivers)
        if (driver)
            driver->SetInterfaceIndexFn(fn);
}

bool CConfigUpdateThread::WriteRules(const GFRpc::CSecurityConfiguration* config, std::ostream& out,
                                     const QvaCore::CInterfaces* interfaces)
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!config)
        config = m_pSecurityConfiguration.get();
    if (!config)
        return false;
    int count = 0;
    return WriteRulesHaveLock(*config, out, &count, interfaces);
}

bool CConfigUpdateThread::WriteRulesHaveLock(const GFRpc::CSecurityConfiguration& config, std::ostream& out, int* count,
                                             const QvaCore::CInterfaces* interfaces)
{
    bool result = true;
    for (int pass = 0; pass < 3; pass++) {
        if (pass == 0)
            out << "<fset>\n";
        if (pass == 2)
            out << "</fset>\n";
        for (int slot = 0; slot < 2; slot++) {
            CDriverInterface* driver = m_pDrivers[slot].get();
            if (!driver) {
                if (pass == 0)
                    QvaCore::LogError("CConfigUpdateThread::WriteRulesHaveLock() - no driver object in slot %d!", slot);
                continue;
            }
            if (pass == 0) {
                QvaCore::LogTrace(kTrace, "WriteRulesHaveLock() - calling PreUpdate() for %.32s", driver->GetDriverName());
                driver->PreUpdate(config, out);
            } else if (pass == 1) {
                QvaCore::LogTrace(kTrace, "WriteRulesHaveLock() - calling Update() for %.32s", driver->GetDriverName());
                if (driver->Update(config, interfaces ? *interfaces : m_CurrentInterfaces, out))
                    ++*count;
                else
                    result = false;
            } else {
                QvaCore::LogTrace(kTrace, "WriteRulesHaveLock() - calling PostUpdateCleanup() for %.32s",
                                  driver->GetDriverName());
                if (!driver->PostUpdateCleanup())
                    result = false;
            }
            QvaCore::LogTrace(kTrace, "WriteRulesHaveLock() - done state %d processing for %.32s", pass,
                              driver->GetDriverName());
        }
    }
    return result;
}

}  // namespace GFAgent

#include "agent/events/Nvs.h"

#include "agent/core/IdleThread.h"
#include "qvacore/Log.h"

namespace GFAgent {

void CNvs::Start()
{
    QvaCore::LogTrace("NVS", "nvs starting");
}

void CNvs::OnDeactivate(QvaCore::CRunnable*)
{
    NotifyStandIn(nullptr, "CNvs", "OnDeactivate");
}

}  // namespace GFAgent

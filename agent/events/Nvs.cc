#include "agent/events/Nvs.h"

#include "qvacore/Log.h"

namespace GFAgent {

void CNvs::Start()
{
    QvaCore::LogTrace("NVS", "nvs starting");
}

}  // namespace GFAgent

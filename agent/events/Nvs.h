#pragma once
// The URL-rating event component. Start announces it; the event store comes with its own work.

namespace QvaCore {
class CRunnable;
}

namespace GFAgent {

class CNvs {
public:
    static void Start();
    static void Stop() {}
    static void OnDeactivate(QvaCore::CRunnable* caller);
};

}  // namespace GFAgent

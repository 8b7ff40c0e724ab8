#pragma once
// The URL-rating event component. Start announces it; the event store comes with its own work.

namespace GFAgent {

class CNvs {
public:
    static void Start();
    static void Stop() {}
};

}  // namespace GFAgent

// The module host's device side: it supplies the kernel's module linkage, minor nodes and copy
// services to the module (driver/platform/gf_ddi.h) and serves every minor node as a Unix-domain
// stream socket in the device directory. One connection is one open; its requests run the module's
// entry points in the connection's own thread, as the calling process would.
#pragma once

#include <string>

namespace qvahost {

// Directory of the device nodes: "/dev" unless set (before the module loads).
void SetDeviceDir(const std::string& dir);
const std::string& DeviceDir();

// Loads the module (_init). 0 or the module's code.
int Load();
// Unloads the module (_fini) unless a device is open: 0, or 16 (EBUSY) and everything keeps running.
int Unload();

} // namespace qvahost

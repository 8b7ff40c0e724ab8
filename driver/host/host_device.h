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

// Loads the module (_init), under the module lock: a device is opened only once the load is done.
// 0 or the module's code.
int Load();

// The configuration image kept for the next start, in `path` (empty: none). Each install through a
// device writes it (readable by the filter's user alone), each clear removes it; `installed`, when
// set, is told after each install through a device.
void KeepImage(const std::string& path, void (*installed)());
// Installs the kept image, when there is one: 0 with *installed telling whether one was; else the
// install's code (or an errno value for a file that cannot be read or trusted) with a message.
int InstallKeptImage(bool* installed, std::string* err);
// Unloads the module (_fini) unless a device is open: 0, or 16 (EBUSY) and everything keeps running.
int Unload();

} // namespace qvahost

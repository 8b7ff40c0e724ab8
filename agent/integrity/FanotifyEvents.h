#pragma once
// The variable-length event records that fanotify returns when it reports directory handles and names
// (FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID), split into what the file change
// monitor needs. Pure parsing: no system calls, so it can be fed any bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace GFAgent {

struct SFanotifyName {
    bool present = false;
    std::string handle;  // file system id and file handle (type and bytes): a key for the directory cache
    int handleType = 0;
    std::string handleBytes;
    std::string name;    // entry name in that directory ("." or empty: the directory itself)
};

struct SFanotifyEvent {
    uint64_t mask = 0;
    int32_t pid = 0;
    bool overflow = false;
    SFanotifyName entry;    // the changed entry: its directory and name
    SFanotifyName oldName;  // renames: where it was
    SFanotifyName newName;  // renames: where it is
};

// Calls `each` for every complete event in the buffer; false when a record was malformed (the rest of
// the buffer is then skipped).
bool ParseFanotifyEvents(const uint8_t* data, size_t length, const std::function<void(const SFanotifyEvent&)>& each);

}  // namespace GFAgent

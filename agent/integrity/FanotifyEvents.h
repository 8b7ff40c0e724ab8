#pragma once
// The variable-length event records that fanotify returns when it reports directory handles and names,
// split into what the file change monitor needs. Pure parsing: no system calls, so it can be fed any bytes.

#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace GFAgent {

// How the monitor asks: every event with its directory's handle and the entry's name, and the handle of
// the object itself (a written file is found by it whatever became of the name it was written
// through), for created, deleted, written, attribute-changed and renamed entries, directories
// included, and files closed after writing (a write through a shared mapping gives no other notice).
constexpr unsigned kFanotifyInitFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_FID;
constexpr uint64_t kFanotifyMask =
    FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_RENAME | FAN_ONDIR;
// The marks: one on each directory at or below a search base (its own changes and its entries'), one
// on each base's parent for the base's own creation, deletion and renaming; the mask of a whole file
// system once the directories would need more than kFanotifyMarkLimit marks.
constexpr uint64_t kFanotifyDirectoryMask = kFanotifyMask | FAN_EVENT_ON_CHILD;
constexpr uint64_t kFanotifyParentMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
constexpr int kFanotifyMarkLimit = 16384;
// The queue is read at this interval rather than on every event: a writer never wakes the reader, and
// repeated changes to one entry merge in the kernel's queue meanwhile.
constexpr int kFanotifyReadIntervalMs = 50;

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
    SFanotifyName object;   // the changed object's own handle (no name), where the kernel gave one
    SFanotifyName oldName;  // renames: where it was
    SFanotifyName newName;  // renames: where it is
};

// Calls `each` for every complete event in the buffer; false when a record was malformed (the rest of
// the buffer is then skipped).
bool ParseFanotifyEvents(const uint8_t* data, size_t length, const std::function<void(const SFanotifyEvent&)>& each);

}  // namespace GFAgent

#include "agent/integrity/FanotifyEvents.h"

#include <linux/fanotify.h>

#include <cstring>

namespace GFAgent {

namespace {

// One fid record: header, fsid, then a struct file_handle (bytes, type, bytes[]), then for the
// directory-and-name types a NUL-terminated name.
bool ParseFid(const uint8_t* record, size_t length, bool withName, SFanotifyName& out)
{
    const size_t header = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
    if (length < header + 8)
        return false;
    uint32_t handleBytes = 0;
    int32_t handleType = 0;
    std::memcpy(&handleBytes, record + header, 4);
    std::memcpy(&handleType, record + header + 4, 4);
    const size_t handleEnd = header + 8 + static_cast<size_t>(handleBytes);
    if (handleBytes > 128 || handleEnd > length)
        return false;
    out.present = true;
    out.handleType = handleType;
    out.handleBytes.assign(reinterpret_cast<const char*>(record + header + 8), handleBytes);
    out.handle.assign(reinterpret_cast<const char*>(record + sizeof(fanotify_event_info_header)),
                      handleEnd - sizeof(fanotify_event_info_header));
    out.name.clear();
    if (withName) {
        const char* name = reinterpret_cast<const char*>(record + handleEnd);
        size_t room = length - handleEnd;
        size_t n = strnlen(name, room);
        if (n == room)  // no terminating NUL inside the record
            return false;
        out.name.assign(name, n);
    }
    return true;
}

}  // namespace

bool ParseFanotifyEvents(const uint8_t* data, size_t length, const std::function<void(const SFanotifyEvent&)>& each)
{
    size_t at = 0;
    SFanotifyEvent event;  // one record reused: its texts keep their storage from event to event
    while (length - at >= sizeof(fanotify_event_metadata)) {
        fanotify_event_metadata meta;
        std::memcpy(&meta, data + at, sizeof meta);
        if (meta.vers != FANOTIFY_METADATA_VERSION || meta.event_len < sizeof meta || meta.event_len > length - at ||
            meta.metadata_len < sizeof meta || meta.metadata_len > meta.event_len)
            return false;
        event.entry.present = event.object.present = event.oldName.present = event.newName.present = false;
        event.mask = meta.mask;
        event.pid = meta.pid;
        event.overflow = (meta.mask & FAN_Q_OVERFLOW) != 0;
        const uint8_t* info = data + at + meta.metadata_len;
        size_t left = meta.event_len - meta.metadata_len;
        while (left > 0) {
            fanotify_event_info_header header;
            if (left < sizeof header)
                return false;
            std::memcpy(&header, info, sizeof header);
            if (header.len < sizeof header || header.len > left)
                return false;
            bool ok = true;
            switch (header.info_type) {
            case FAN_EVENT_INFO_TYPE_DFID_NAME: ok = ParseFid(info, header.len, true, event.entry); break;
            case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ok = ParseFid(info, header.len, true, event.oldName); break;
            case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ok = ParseFid(info, header.len, true, event.newName); break;
            case FAN_EVENT_INFO_TYPE_DFID:
                if (!event.entry.present)
                    ok = ParseFid(info, header.len, false, event.entry);
                break;
            case FAN_EVENT_INFO_TYPE_FID: ok = ParseFid(info, header.len, false, event.object); break;
            default: break;  // other records are not needed
            }
            if (!ok)
                return false;
            info += header.len;
            left -= header.len;
        }
        each(event);
        at += meta.event_len;
    }
    return at == length;
}

}  // namespace GFAgent

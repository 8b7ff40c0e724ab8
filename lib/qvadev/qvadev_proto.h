// Frames between the device client (qvadev) and the module host. One Unix-domain stream connection
// is one open of a device node; every call is a request frame answered by one reply frame, except
// INTR, which asks the host to interrupt the call with the same sequence number (the caller got a
// signal). Native byte order: both ends run on the same machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint32_t {
    QVADEV_OPEN = 1,
    QVADEV_IOCTL = 2,
    QVADEV_READ = 3,
    QVADEV_WRITE = 4,
    QVADEV_CLOSE = 5,
    QVADEV_INTR = 6,
    QVADEV_REPLY = 0x80, // or-ed with the request type

    // A frame's payload may be as long as its length field can say: one call carries a configuration
    // of any size the filter's memory can hold. Receivers grow their buffer as the bytes arrive, so a
    // length alone reserves nothing.
    QVADEV_MAX_PAYLOAD = 0xFFFFFFFFu,
    QVADEV_MAX_RW = 32u << 20, // the most one read or write moves
    QVADEV_MAX_REGIONS = 8,
    QVADEV_NODE_MINOR = 0xFFFFFFFFu, // open the minor of the node connected to
};

struct qvadev_frame {
    uint32_t type;
    uint32_t seq;
    uint32_t len; // payload bytes after this header
    uint32_t reserved;
};
static_assert(sizeof(qvadev_frame) == 16);

// OPEN payload. model: 0 LP64, 1 ILP32.
struct qvadev_open_msg {
    uint32_t flags;
    uint32_t otyp;
    uint32_t model;
    uint32_t minor;
};

// IOCTL payload: this, nregions region descriptors, then the bytes of every region in order.
struct qvadev_ioctl_msg {
    uint32_t cmd;
    uint32_t nregions;
    uint64_t arg;
};

// Memory of the caller that a call may touch: copies outside every region fail.
struct qvadev_region_msg {
    uint64_t addr;
    uint32_t len;
    uint32_t flags; // QVADEV_REGION_READ | QVADEV_REGION_WRITE
};

// READ and WRITE payload (WRITE: followed by len bytes).
struct qvadev_rw_msg {
    uint64_t addr;
    uint32_t len;
    uint32_t reserved;
};

// Every reply begins with this. rc: 0, a system error number, or a negative module code.
// IOCTL: count regions follow, each a qvadev_region_back and the region's new bytes.
// READ: count bytes of data follow. WRITE: count bytes were taken.
struct qvadev_reply_msg {
    int32_t rc;
    uint32_t count;
};

struct qvadev_region_back {
    uint32_t index;
    uint32_t len;
};

// Stream I/O of both ends. send: everything or false (never SIGPIPE). recv: exactly len bytes or
// false; when a signal interrupts the wait, on_intr(ctx) is asked (null: retry) whether to go on.
bool qvadev_send_all(int fd, const void* data, size_t len);
bool qvadev_recv_all(int fd, void* data, size_t len, bool (*on_intr)(void* ctx), void* ctx);
// A frame's payload of len bytes into out, grown piece by piece as the bytes arrive.
bool qvadev_recv_payload(int fd, std::vector<char>* out, uint32_t len, bool (*on_intr)(void* ctx), void* ctx);

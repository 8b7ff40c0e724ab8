// The blacklist: source addresses whose incoming packets are dropped before the packet rules, each
// with an optional expiry. One IPv4 and one IPv6 table per domain; user space adds, removes and lists
// through ioctls 8 and 9.
#pragma once

#include <cstdint>

#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_time.h"

struct core_dom;

struct bl_list {
    bl_list* next;
    bl_list* prev;
};

struct bl_entry {
    bl_list link;
    gf_time expiry; // {0, 0}: never
    uint8_t addr[16];
};

struct bl_table {
    gf_spinlock lock;
    uint32_t seed;
    uint32_t bytes;   // sum of the entry sizes
    uint32_t nbuckets;
    uint32_t count;
    uint32_t addr_len; // 4 or 16
    bl_list* buckets;
};

struct core_blacklist {
    bl_table v4;
    bl_table v6;
};

enum {
    BL_BUCKETS = 1024,
    BL_ENTRY_V4 = 32, // what an entry counts in the table's byte total
    BL_ENTRY_V6 = 40,
};

// Component "mod:blacklist": both tables and the two ioctls.
int dom_blacklist_init(core_dom* dom);
void dom_blacklist_exit(core_dom* dom);

// Ioctl 8: one add or remove record. Ioctl 9: the listing into a buffer of len bytes.
int qva_blacklist_add_addrs(core_dom* dom, const void* buf, uint32_t len, uint32_t dir);
int qva_blacklist_get_addrs(core_dom* dom, void* buf, uint32_t len, uint32_t dir, uint32_t* produced);

// Whether an address is listed and not expired at `now`; expired entries met in its bucket are
// purged. The packet hooks: 1 drop, 0 pass on.
bool bl_exists(bl_table* t, const uint8_t* addr, const gf_time& now);
// lifetime_sec 0: never expires. True when the address is listed afterwards.
bool bl_add(bl_table* t, const uint8_t* addr, uint32_t lifetime_sec);
bool bl_remove(bl_table* t, const uint8_t* addr);

// Incoming packet hooks: `ip` is the IP header (at least 20 or 40 bytes), `arrival` the packet's
// arrival time. 1 drop, 0 pass on.
int blacklist_packet_hook_v4(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival);
int blacklist_packet_hook_v6(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival);

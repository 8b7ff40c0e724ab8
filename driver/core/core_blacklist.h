// The blacklist: source addresses whose incoming packets are dropped before the packet rules, each
// with an optional expiry. One IPv4 and one IPv6 table per domain; user space adds, removes and lists
// through ioctls 8 and 9.
//
// A table is a budget an attacker can spend: probe sources are easily forged, so a flood of one-probe
// sources would fill it and leave no room for the real scanner that follows. A full table therefore
// makes room: expired entries first, then the entry listed longest ago that no packet has met since
// (a forged source never sends again), and only while entries that have dropped packets hold more
// than three quarters of the table, the one among those that dropped its last packet longest ago. A
// scanner that keeps knocking stays listed for its whole lifetime; an entry without expiry is never
// replaced (a full table of those refuses the add).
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
    bl_list link;   // in its bucket
    bl_list age;    // in the table's fresh or seen queue; unlinked for an entry that never expires
    gf_time expiry; // on the blacklist's clock (bl_now); {0, 0}: never
    uint8_t addr[16];
    uint8_t seen;   // a packet from the address was dropped since it was listed
};

struct bl_table {
    gf_spinlock lock;
    uint32_t seed;
    uint32_t bytes;   // sum of the entry sizes
    uint32_t nbuckets;
    uint32_t count;
    uint32_t addr_len; // 4 or 16
    bl_list* buckets;
    bl_list fresh;     // entries no packet has met yet, listed longest ago first
    bl_list seen;      // entries that dropped a packet, the one that did so longest ago first
    uint32_t nseen;
    uint64_t replaced; // live entries that made room for newer ones
};

struct core_blacklist {
    bl_table v4;
    bl_table v6;
};

enum {
    BL_BUCKETS = 1024,
    BL_ENTRY_V4 = 32, // what an entry counts in the table's byte total
    BL_ENTRY_V6 = 40,
    BL_SEEN_SHARE = 3072,  // entries that met packets keep their place up to this many
    BL_PURGE_STEP = 64,    // entries of each queue looked at for expiry when the table is full
};

// Component "mod:blacklist": both tables and the two ioctls.
int dom_blacklist_init(core_dom* dom);
void dom_blacklist_exit(core_dom* dom);

// Ioctl 8: one add or remove record. Ioctl 9: the listing into a buffer of len bytes, of the entries
// whose time is not over (expired ones are freed first, so a size query and the listing agree).
int qva_blacklist_add_addrs(core_dom* dom, const void* buf, uint32_t len, uint32_t dir);
int qva_blacklist_get_addrs(core_dom* dom, void* buf, uint32_t len, uint32_t dir, uint32_t* produced);

// The time of the blacklist: the time since boot to the microsecond. An entry lasts its lifetime
// whatever is done to the wall clock (set ahead, UTC would end entries early; set back, keep them too
// long), and nothing outside the module reads an expiry. Whole seconds would end an entry up to a
// second before its time.
gf_time bl_now();
// Whether an address is listed and not expired at `now`; expired entries met in its bucket are
// purged. The packet hooks: 1 drop, 0 pass on.
bool bl_exists(bl_table* t, const uint8_t* addr, const gf_time& now);
// lifetime_sec 0: never expires. 0 when the address is listed afterwards for at least the lifetime
// (a listed address keeps the later of its expiry and the new one; an expired one starts again);
// GF_ERR_NOSPACE when the table is full of entries that never expire, GF_ERR_NOMEM.
int bl_add(bl_table* t, const uint8_t* addr, uint32_t lifetime_sec);
bool bl_remove(bl_table* t, const uint8_t* addr);

// Incoming packet hooks: `ip` is the IP header (at least 20 or 40 bytes), `arrival` the packet's
// arrival time on the blacklist's clock (bl_now). 1 drop, 0 pass on.
int blacklist_packet_hook_v4(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival);
int blacklist_packet_hook_v6(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival);

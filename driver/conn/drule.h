// Dynamic rules: a rule program announces a connection about to be opened (a data connection
// negotiated inside another one); the first matching packet takes the rule's virtual port, which
// chooses the connection types of the new connection, and removes the rule.
#pragma once

#include <cstdint>

#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_time.h"

struct core_dom;
struct core_pkt;

// Native byte order; addresses and masks network order (IPv4 in the first 4 bytes).
struct drule {
    uint32_t timeout;   // seconds
    uint32_t filter_id;
    uint16_t protocol;
    uint16_t pad;
    uint32_t ifmask;
    uint8_t src[16];
    uint8_t src_mask[16];
    uint8_t dst[16];
    uint8_t dst_mask[16];
    uint16_t sport_lo, sport_hi;
    uint16_t dport_lo, dport_hi;
    uint32_t vport;
    uint32_t flags;
};
static_assert(sizeof(drule) == 96);

enum : uint32_t {
    DRULE_INCOMING = 0x80000000u,
    DRULE_MAX = 1024, // rules in force at once; further additions are refused
};

struct drule_node;

// The domain's rules in force, oldest first; lock guards the list and the count.
struct drule_list {
    drule_node* head;
    drule_node* tail;
    uint32_t count;
    gf_spinlock lock;
    bool ready;
};

int drule_init(core_dom* dom);
void drule_cleanup(core_dom* dom);
// Adds a copy of the body: 0, GF_ERR_INVAL (virtual port 0), GF_ERR_NOMEM or GF_ERR_OVERFLOW (full).
int drule_add_dom(core_dom* dom, const drule* body);
int drule_add(const drule* body, core_pkt* cp);
uint32_t drules_find_virtual_port(core_pkt* cp);
// Removes the rules expired by `now`; the number removed.
uint32_t drule_expire(core_dom* dom, const gf_time& now);

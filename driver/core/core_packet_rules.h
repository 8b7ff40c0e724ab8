// What the packet-rule walk and its index share: the rule vectors of a configuration, the reading
// of their lists, and the index itself.
#pragma once

#include <cstdint>

#include "compiler/cfg/records.h"

struct core_pkt;
struct qvx_config_header;

struct rule_tables {
    const qvx_packet_rule* rules;
    uint32_t n_rules;
    const qvx_mac_entry* macs;
    uint32_t n_macs;
    const qvx_port_range* ports;
    uint32_t n_ports;
    const qvx_ip_range_entry* ranges;
    uint32_t n_ranges;
    const qvx_ip_mask_entry* masks;
    uint32_t n_masks;
};

rule_tables packet_rule_tables(const qvx_config_header* conf);

// The entries [first, first + count) of a vector of n, clipped to the vector; false when none.
inline bool packet_list_bounds(const qvx_list_ref& l, uint32_t n, uint32_t* first, uint32_t* end)
{
    *first = l.first.get();
    uint32_t count = l.count.get();
    if (*first >= n)
        return false;
    *end = count > n - *first ? n : *first + count;
    return true;
}

// Address entries judge only packets of the family they name.
inline bool packet_entry_is_v6(const qv::be32& family)
{
    return family.get() == QVX_IP_FAMILY_V6;
}

// ---------------------------------------------------------------------------------------------------
// The packet-rule index of one installed configuration: which rules can match a packet at all,
// found without walking the list. See core_packet_index.cc for its shape.

enum : uint8_t {
    PR_KEY_DST_ADDR = 0, // IPv4 destination address
    PR_KEY_SRC_ADDR = 1, // IPv4 source address
    PR_KEY_DST_PORT = 2, // TCP/UDP destination port
    PR_KEY_SRC_PORT = 3, // TCP/UDP source port
    PR_KEYS = 4,
    PR_ALWAYS = 4, // not keyed: a candidate for every packet
    PR_NEVER = 5,  // can match no packet (disabled)
};

// One key: elementary intervals of the value space, each with the ascending positions of the rules
// whose condition on this key holds for every value in it.
struct pr_key {
    uint32_t* starts; // m ascending interval starts, starts[0] = 0
    uint32_t* offs;   // m + 1 offsets into ids
    uint32_t* ids;
    uint32_t m;
};

// Allow rules that share what decides compatibility (direction, interface mask, context or not,
// protocol 58): a miss of any of them that the walk never checks still turns the provisional
// verdict into a drop (note 123), so the walk looks for the first such miss here.
struct pr_group {
    bool incoming, has_context, icmp6;
    bool mixed; // the overflow group: members differ, each is tested
    uint32_t ifmask;
    uint32_t first, n;         // members in packet_rule_index::allow
    uint32_t first_log, n_log; // members with the log bit in packet_rule_index::allow_log
};

enum { PR_MAX_GROUPS = 32 };

struct packet_rule_index {
    uint32_t n_rules;
    uint8_t* key_of; // per rule: PR_KEY_*, PR_ALWAYS or PR_NEVER
    uint32_t* always;
    uint32_t n_always;
    pr_key keys[PR_KEYS];
    pr_group groups[PR_MAX_GROUPS + 1];
    uint32_t n_groups;
    uint32_t* allow;
    uint32_t* allow_log;
    uint64_t bytes; // everything allocated for the index
};

// Builds the index of a converted configuration, or null without memory (the walk then goes rule by
// rule). Traces its size and build time. The install keeps it beside the configuration; a packet
// finds it through the configuration it holds.
packet_rule_index* packet_rule_index_build(const qvx_config_header* cfg);
void packet_rule_index_free(packet_rule_index* x);

// Tests compare the indexed walk with the rule-by-rule one through this switch; nothing else sets it.
extern bool packet_rules_walk_linear_g;

// Clears the cached results of the configuration's contexts (at install, before packets meet it):
// a result is never taken from the image.
void packet_contexts_clear_cache(qvx_config_header* cfg);

// Whether packet rules can match frames that are neither IPv4 nor IPv6 (ARP and other frame types
// named by a rule, or excluded by a negated one): hooks that see only IP never apply them there.
bool packet_rule_names_other_frames(const qvx_packet_rule& r);
// Warns, on the console and in the trace, of every enabled rule of the configuration that names
// such frames; called at install when the hooks see only IP packets. The number of such rules.
uint32_t packet_rules_warn_unseen_frames(const qvx_config_header* cfg);

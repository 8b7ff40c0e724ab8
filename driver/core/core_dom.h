// The one domain of the module: a static record that every domain operation is handed.
#pragma once

#include <cstdint>

#include "driver/core/core_blacklist.h"
#include "driver/core/core_config.h"
#include "driver/core/core_ipreasm.h"
#include "driver/core/core_log.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/drule.h"
#include "driver/platform/gf_timer.h"

// Parts of the domain belong to the components of the domain table; each adds its fields here:
// the configuration slot, the log tree and ring, the connection table, the blacklist, reassembly,
// tunnel state, the payload timer and the allocator of parsed packets.
struct core_dom {
    uint32_t id;        // always 1
    uint32_t init_mask; // bit i: row i of the domain table is initialised
    core_config_slot config; // "core:config"
    core_log_state log;      // "core:log"
    core_blacklist blacklist; // "mod:blacklist"
    ir_state ipreasm;         // "mod:ipreassembly"
    conntrack_table conntrack; // "mod:conntrack"
    drule_list drules;         // "mod:payload"
    gf_timer conn_timer;       // "mod:payload": connection and reassembly clean-up
};

extern core_dom core_dom_sdh_object;

enum {
    CORE_DOM_ID = 1,
};

// Component "core:dom": zeroes the record and sets its id.
int core_dom_init();
void core_dom_exit();
// The timers of global components (the coordination pulse, the SSL key requests' time-out) outlive
// the domain at both ends, but their work reaches into it: that work runs between a
// core_dom_work_begin that returned true and core_dom_work_end, and only while the domain is up.
// core_dom_set_up(false) returns once no such work runs, so the domain's exit frees nothing in use.
void core_dom_set_up(bool up);
bool core_dom_work_begin();
void core_dom_work_end();
core_dom* core_dom_alloc();
void core_dom_delete(core_dom* dom);

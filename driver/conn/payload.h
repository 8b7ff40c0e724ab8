// The payload component: global part "core:payloadg", domain part "mod:payload" (connection timer,
// dynamic rules), and the connection table's domain part "mod:conntrack" (conntrack.h).
#pragma once

struct core_dom;
struct gf_timer;

int payload_global_init();
void payload_global_exit();
int dom_payload_init(core_dom* dom);
void dom_payload_exit(core_dom* dom);
// One run of the connection timer: connection, reassembly and dynamic-rule clean-up, then re-arms.
void connection_timer_dpc(gf_timer* t, void* arg);

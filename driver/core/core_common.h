// Load and unload of the module: three ordered tables of components and the entry points that walk
// them. Every subsystem sets itself up by a row in one of the tables (core_common.cc, qva_main.cc).
#pragma once

#include <cstdint>

struct core_dom;
struct gf_modinfo;

// Row of the global and platform tables. A table ends at the first row without init.
struct core_component {
    const char* name;
    int (*init)();
    void (*exit)();
    uint32_t initialised; // set after a successful init, cleared after the exit
};

// Row of the domain table; success of row i is bit i of the domain's init_mask.
struct core_dom_component {
    const char* name;
    int (*init)(core_dom* dom);
    void (*exit)(core_dom* dom);
};

int gf_global_init();
void gf_global_exit();
int gf_dom_init(core_dom* dom);
void gf_dom_exit(core_dom* dom);
int gf_common_init();
void gf_common_exit();

// Module entry points. C++ linkage keeps them apart from the C runtime's own _init and _fini.
int _init();
int _fini();
int _info(gf_modinfo* info);

// Network hooks of the packet path (registered by _init, removed by _fini).
int qva_neti_init();
int qva_neti_exit();

// The coordinated-mode packet hooks: no action.
int coordinated_packet_hook_v4(void* pkt);
int coordinated_packet_hook_v6(void* pkt);

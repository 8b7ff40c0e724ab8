// The domain components "core:config" and "core:log": they set up the domain's configuration slot
// and log state and register the ioctls and the main device's reader that serve them.
#pragma once

struct core_dom;

int core_config_dom_init(core_dom* dom);
void core_config_dom_exit(core_dom* dom);
int core_log_dom_init(core_dom* dom);
void core_log_dom_exit(core_dom* dom);

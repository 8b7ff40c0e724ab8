#pragma once

#include <cstddef>

struct qvx_config_header;

// Installs an image through the module's install into the domain's slot: the configuration in
// force, or null with the install's code in *rc.
const qvx_config_header* replay_install(const void* image, size_t len, int* rc);

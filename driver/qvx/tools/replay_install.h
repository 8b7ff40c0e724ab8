#pragma once

#include <cstddef>

struct qvx_config_header;

struct qvx_accel_set;
struct core_config_data;

// Installs an image through the module's install into the domain's slot and holds it until
// replay_release: the configuration in force, or null with the install's code in *rc.
const qvx_config_header* replay_install(const void* image, size_t len, int* rc);
// What the install built beside the held configuration: the scan prefilters (null: none), and the
// whole record as a packet carries it.
const qvx_accel_set* replay_scan();
const core_config_data* replay_config_data();
void replay_release();

// The module's character devices: "qva" (minor 0: log records by read, every ioctl) and "qva_ssl"
// (minor 1: SSL key requests by read).
#pragma once

#include <cstdint>

#include "driver/core/core_version.h"
#include "driver/platform/gf_ddi.h"

struct core_dom;

enum {
    QVA_MINOR_MAIN = 0,
    QVA_MINOR_SSL = 1,
    QVA_MINORS = 2,
};

#define QVA_DEV_LINKINFO "qva_dev driver " QVA_VERSION_TEXT

// Platform component "dev": creates the device lock and registers the driver.
int qva_dev_init();
void qva_dev_exit();
int qva_dev_info(gf_modinfo* info);

// Opens of both minors, both kinds; unload refuses while it is not 0.
uint32_t qva_get_dev_count();

// What a read of a minor delivers. wait blocks until there may be data (0) or the caller is
// signalled (GF_ERR_INTR); get copies whole records into the caller's buffer (direction 1) and sets
// the bytes delivered, or returns GF_ERR_UNAVAIL when it delivered nothing. The log ring sets minor
// 0's, the SSL key-request queue minor 1's; until then a read waits until it is interrupted.
struct qva_dev_reader {
    int (*wait)(core_dom* dom);
    int (*get)(core_dom* dom, void* buf, uint32_t len, uint32_t dir, uint32_t* produced);
};
int qva_dev_set_reader(uint32_t minor, const qva_dev_reader* reader);

// The module's linkage, for the module host.
extern const gf_modlinkage qva_modlinkage;

// The ioctl dispatcher: one handler per function number, registered by the component that owns it
// (normally from its init, removed in its exit), and the copies every handler makes of the caller's
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qva_ioctl.h"

struct core_dom;

// What one call brings; buffers are addresses in the caller, lengths as the caller gave them.
struct qva_ioctl_args {
    core_dom* dom;
    uint32_t fn;
    void* in;
    uint32_t in_len;
    void* out;
    uint32_t out_len;
    uint32_t* produced; // zeroed before the call; output handlers set the bytes they wrote
};

// 0, a negative module code, or a positive system error number; returned to the caller unchanged.
typedef int (*qva_ioctl_handler)(const qva_ioctl_args* a);

// Buffers a function needs before its handler runs (else GF_ERR_INVAL).
enum {
    QVA_NEEDS_IN = 1,
    QVA_NEEDS_OUT = 2,
    QVA_NEEDS_IN_LEN = 4, // an input with non-zero length
};

// GF_ERR_INVAL for a number above 111 or a null handler, GF_ERR_RUNNING when another handler holds
// the number. Registration happens while loading, before any device is attached.
int qva_ioctl_register(uint32_t fn, uint32_t needs, qva_ioctl_handler handler);
void qva_ioctl_unregister(uint32_t fn, qva_ioctl_handler handler);

// Runs one ioctl: reads the caller's argument block in its data model, dispatches, and writes the
// produced length back. 0, EFAULT, or what the handler returned.
int qva_ioctl_dispatch(core_dom* dom, uint32_t cmd, void* arg, uint32_t mode);

// Copies of a handler's buffers by copy direction (QVA_COPY_*): GF_ERR_INVAL for an unknown
// direction, GF_ERR_FAULT when the caller's memory is not there.
int qva_copy_in(void* kdst, const void* src, size_t len, uint32_t dir);
int qva_copy_out(void* dst, const void* ksrc, size_t len, uint32_t dir);

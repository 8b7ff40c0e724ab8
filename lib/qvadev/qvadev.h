/* Client side of the filter module's device nodes ("/dev/qva", "/dev/qva_ssl"), with the semantics
 * of the system calls: open returns a descriptor or -1 with errno; ioctl returns 0, -1 with errno for
 * a system error, or the module's negative result code unchanged; read returns the bytes delivered or
 * -1 with errno (EINTR when a signal interrupted the wait). Paths under "/dev/" move to the directory
 * in the environment variable QVA_DEVDIR when it is set. Calls on one descriptor run one at a time. */
#ifndef QVADEV_QVADEV_H
#define QVADEV_QVADEV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QVADEV_MODEL_LP64 = 0,
    QVADEV_MODEL_ILP32 = 1, /* the argument block holds 32-bit pointers */
    QVADEV_OTYP_CHR = 2,
    QVADEV_OTYP_LYR = 4,
    QVADEV_REGION_READ = 1,
    QVADEV_REGION_WRITE = 2,
};

struct qvadev_open_opts {
    uint32_t model; /* QVADEV_MODEL_* */
    uint32_t otyp;  /* QVADEV_OTYP_CHR by default */
    uint32_t minor; /* 0xFFFFFFFF: the node's own minor; else a device number made by hand */
};

/* Memory a call may touch; the module's copies outside every region fail with EFAULT. */
struct qvadev_region {
    const void* addr;
    uint32_t len;
    uint32_t flags; /* QVADEV_REGION_READ | QVADEV_REGION_WRITE */
};

int qvadev_open(const char* path, int flags);
int qvadev_open_ex(const char* path, int flags, const struct qvadev_open_opts* opts);
/* arg points at the argument block of the descriptor's data model; the block, its input buffer and
 * its output buffer are the memory the call may touch. */
int qvadev_ioctl(int fd, uint32_t cmd, void* arg);
/* The same with the memory declared by the caller. */
int qvadev_ioctl_regions(int fd, uint32_t cmd, const void* arg, const struct qvadev_region* regions,
                         unsigned count);
ssize_t qvadev_read(int fd, void* buf, size_t len);
ssize_t qvadev_write(int fd, const void* buf, size_t len);
int qvadev_close(int fd);
/* The path a device name resolves to ("/dev/qva" -> "$QVA_DEVDIR/qva"); into buf, NUL-terminated. */
int qvadev_resolve(const char* path, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif

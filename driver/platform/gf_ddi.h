// The kernel's device and module services as the module uses them: module linkage, minor nodes,
// copies between the caller and the module, the caller's data model. The module host (driver/host)
// supplies them; module code only declares what it calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef uint64_t gf_dev_t;

constexpr gf_dev_t gf_makedevice(uint32_t major, uint32_t minor)
{
    return (gf_dev_t(major) << 32) | minor;
}
constexpr uint32_t getminor(gf_dev_t dev) { return uint32_t(dev); }

struct gf_dev_info; // the attached instance
struct gf_cred {
    uint32_t uid;
    uint32_t gid;
    int32_t pid;
};

enum {
    OTYP_BLK = 0,
    OTYP_MNT = 1,
    OTYP_CHR = 2,
    OTYP_SWP = 3,
    OTYP_LYR = 4,
};

// "No such device" as the module's callers know it: ENOSYS where the module comes from.
enum {
    GF_ENOSYS = 89,
};

enum {
    DDI_SUCCESS = 0,
    DDI_FAILURE = -1,
    DDI_ATTACH = 0,
    DDI_DETACH = 0,
    DDI_INFO_DEVT2DEVINFO = 0,
    DDI_INFO_DEVT2INSTANCE = 1,
};

// Data-model bits of an ioctl's mode word, and the kernel-to-kernel copy flag.
enum : uint32_t {
    DATAMODEL_ILP32 = 0x00100000,
    DATAMODEL_LP64 = 0x00200000,
    FMODELS = DATAMODEL_ILP32 | DATAMODEL_LP64,
    DDI_MODEL_NONE = 0,
    DDI_MODEL_ILP32 = DATAMODEL_ILP32,
    FKIOCTL = 0x80000000,
};

// One caller buffer of a read or write: its address in the caller and the bytes still to move.
struct gf_uio {
    void* base;
    size_t len;
    size_t resid;
};

struct gf_cb_ops {
    int (*open)(gf_dev_t* devp, int flag, int otyp, gf_cred* cred);
    int (*close)(gf_dev_t dev, int flag, int otyp, gf_cred* cred);
    int (*read)(gf_dev_t dev, gf_uio* uio, gf_cred* cred);
    int (*write)(gf_dev_t dev, gf_uio* uio, gf_cred* cred);
    // Returns 0, a system error number, or a negative module code that the caller sees unchanged.
    int (*ioctl)(gf_dev_t dev, uint32_t cmd, void* arg, uint32_t mode, gf_cred* cred, int* rvalp);
};

struct gf_dev_ops {
    int (*getinfo)(gf_dev_info* dip, int cmd, void* arg, void** result);
    int (*attach)(gf_dev_info* dip, int cmd);
    int (*detach)(gf_dev_info* dip, int cmd);
    const gf_cb_ops* cb_ops;
};

struct gf_modldrv {
    const char* linkinfo;
    const gf_dev_ops* ops;
};

struct gf_modlinkage {
    const gf_modldrv* drv;
};

struct gf_modinfo {
    char name[64];
};

// Registers the driver and attaches its instance; 0 or a system error number.
int mod_install(const gf_modlinkage* linkage);
// Detaches the instance and forgets the driver; 0 or a system error number.
int mod_remove(const gf_modlinkage* linkage);
int mod_info(const gf_modlinkage* linkage, gf_modinfo* info);

enum {
    S_IFCHR_NODE = 0x2000,
};
int ddi_create_minor_node(gf_dev_info* dip, const char* name, int spec_type, uint32_t minor,
                          const char* node_type, int flag);
// A null name removes every node of the instance.
void ddi_remove_minor_node(gf_dev_info* dip, const char* name);
int ddi_get_instance(gf_dev_info* dip);

// Copies between the calling process and the module; 0, or -1 when the caller's memory is not there.
int ddi_copyin(const void* ubuf, void* kbuf, size_t len, uint32_t flags);
int ddi_copyout(const void* kbuf, void* ubuf, size_t len, uint32_t flags);
uint32_t ddi_model_convert_from(uint32_t model);

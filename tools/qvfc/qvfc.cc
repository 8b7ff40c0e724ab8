// qvfc - loads a compiled filter configuration into the module's main device, or clears it.
#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "common/qva_install_errors.h"
#include "common/qva_ioctl.h"
#include "compiler/cfg/records.h"
#include "qvadev/qvadev.h"

namespace {

constexpr const char* kDevice = "/dev/qva";
constexpr int kNoConfig = -10017;

[[noreturn]] void bail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void bail(const char* fmt, ...)
{
    int err = errno;
    fflush(stdout);
    fflush(stderr);
    fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err)
        fprintf(stderr, "\nERROR: %s", strerror(err));
    fputc('\n', stderr);
    exit(-1);
}

void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "%s - Quorvane Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n"
            "  -h               print this help\n"
            "  -c               clear configuration\n"
            "  -l               load configuration file\n\n"
            "Example:\n  %s -l  /var/opt/qv_agent/config.bin\n",
            prog, prog, prog);
}

// The ioctl's result: its return value, or errno when it returned -1.
int device_ioctl(uint32_t cmd, qva_ioctl_block_s* block)
{
    errno = 0;
    int fd = qvadev_open(kDevice, O_RDWR);
    if (fd < 0)
        bail("open %s failed", kDevice);
    errno = 0;
    int rc = qvadev_ioctl(fd, cmd, block);
    if (rc == -1)
        rc = errno;
    qvadev_close(fd);
    return rc;
}

int clear()
{
    qva_ioctl_block_s block{};
    int rc = device_ioctl(QVA_IOCTL_CLR_FILTER_CONFIG, &block);
    if (rc != 0 && rc != kNoConfig) {
        errno = 0;
        bail("ioctl QVA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    }
    printf("success.\n");
    return 0;
}

int load(const char* file)
{
    if (!file) {
        errno = 0;
        bail("need to specify a file to load");
    }
    errno = 0;
    int fd = open(file, O_RDONLY);
    if (fd < 0)
        bail("open %s failed", file);
    struct stat st;
    if (fstat(fd, &st) != 0)
        bail("fstat on %s failed", file);
    if (st.st_size < off_t(sizeof(qvx_config_header))) {
        errno = 0;
        bail("%s seems too small, %d bytes", file, int(st.st_size));
    }
    if (uint64_t(st.st_size) > UINT32_MAX) {
        errno = 0;
        bail("%s is %lld bytes; a configuration is at most %u bytes", file, (long long)st.st_size, UINT32_MAX);
    }
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        bail("mmap of %s (%d) failed", file, int(st.st_size));

    const uint8_t* h = static_cast<const uint8_t*>(map);
    uint32_t rev = qv::load_be32(h), v[4] = {qv::load_be32(h + 8), qv::load_be32(h + 12), qv::load_be32(h + 16),
                                             qv::load_be32(h + 20)};
    bool match = rev == QVX_CFG_REVISION && v[0] == QVX_CFG_VERSION_MAJOR && v[1] == QVX_CFG_VERSION_MINOR &&
                 v[2] == QVX_CFG_VERSION_RELEASE && v[3] == QVX_CFG_VERSION_BUILD;
    if (match)
        printf("R%u.%u.%u.%u (%d)\n", v[0], v[1], v[2], v[3], int(QVX_CFG_REVISION));
    else
        printf("config revision %d (expected %u)\n", int(rev), QVX_CFG_REVISION);

    qva_ioctl_block_s block{};
    block.in = uint64_t(uintptr_t(map));
    block.in_len = uint32_t(st.st_size);
    int rc = device_ioctl(QVA_IOCTL_SET_FILTER_CONFIG, &block);
    if (rc != 0) {
        // A refusal that is not the file's fault is named as what it is, not as a damaged file.
        if (const char* cause = qva_install_refusal_cause(rc)) {
            errno = 0;
            bail("ioctl(QVA_IOCTL_SET_FILTER_CONFIG) returned error %d.\nERROR: driver R%u.%u.%u.%u didn't accept "
                 "configuration %s (%lld bytes):\n       %s.\n",
                 rc, QVX_CFG_VERSION_MAJOR, QVX_CFG_VERSION_MINOR, QVX_CFG_VERSION_RELEASE, QVX_CFG_VERSION_BUILD,
                 file, (long long)st.st_size, cause);
        }
        if (match) {
            errno = 0;
            bail("ioctl(QVA_IOCTL_SET_FILTER_CONFIG) returned error %d.\nERROR: driver R%u.%u.%u.%u didn't accept "
                 "configuration.\n       The file %s could be corrupt.\n       Please reactivate your QV Agent.\n",
                 rc, QVX_CFG_VERSION_MAJOR, QVX_CFG_VERSION_MINOR, QVX_CFG_VERSION_RELEASE, QVX_CFG_VERSION_BUILD,
                 file);
        }
        fflush(stdout);
        fprintf(stderr,
                "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
                "         It's normal to see this when upgrading QVA.  The QV Agent will\n"
                "         start shortly and configure the driver.\n",
                QVX_CFG_VERSION_MAJOR, QVX_CFG_VERSION_MINOR, QVX_CFG_VERSION_RELEASE, QVX_CFG_VERSION_BUILD, v[0],
                v[1], v[2], v[3]);
        if (const char* why = qvx_cfg_layout_refusal(rev, v[0], v[1], v[2]))
            fprintf(stderr, "         %s was refused: %s.\n", file, why);
    }
    munmap(map, size_t(st.st_size));
    close(fd);
    return 0;
}

// -z SECONDS (not in the usage text, which the agent's tools compare): sets the offset of local time
// from UTC that rule schedules are read in, as the agent does from the host's time zone.
int set_tz(const char* text)
{
    errno = 0;
    char* end = nullptr;
    long v = text ? strtol(text, &end, 10) : 0;
    if (!text || !*text || *end || errno || v < -86400 || v > 86400) {
        errno = 0;
        bail("the offset is a number of seconds from -86400 to 86400, not %s", text ? text : "(none)");
    }
    int32_t tz = int32_t(v);
    qva_ioctl_block_s block{};
    block.in = uint64_t(uintptr_t(&tz));
    block.in_len = 4;
    int rc = device_ioctl(QVA_IOCTL_SET_TZ, &block);
    if (rc != 0) {
        errno = 0;
        bail("ioctl QVA_IOCTL_SET_TZ, rc=%d", rc);
    }
    printf("success.\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    char prog_buf[4096];
    snprintf(prog_buf, sizeof prog_buf, "%s", argc > 0 ? argv[0] : "qvfc");
    const char* prog = basename(prog_buf);
    const char* arg = argc > 1 ? argv[1] : nullptr;
    if (!arg || arg[0] != '-' || arg[1] == 0 || arg[2] != 0) {
        usage(stderr, prog);
        return 1;
    }
    switch (arg[1]) {
    case 'h':
        usage(stdout, prog);
        return 0;
    case 'c':
        return clear();
    case 'l':
        return load(argc > 2 ? argv[2] : nullptr);
    case 'z':
        return set_tz(argc > 2 ? argv[2] : nullptr);
    default:
        errno = 0;
        bail("unknown option %s; try -h", arg);
    }
}

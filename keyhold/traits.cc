// Machine traits, each read into its own 20-byte slot. A trait that cannot be read leaves the
// routine's constant in the slot, so keys stay stable on machines that lack that hardware.
//
// Linux has no PCI configuration data, sound card or disk serials to offer in the form the slot
// names suggest, and slots holding only their constant let one envelope subset depend on memory
// size and processor name alone, which many machines share. So:
// - the PCI slot takes the installation's machine id (else the firmware's product UUID). Every
//   envelope subset holds this slot, so an envelope never opens under another machine id;
// - the HD3 and sound slots take the serials of the first and second fixed disks that report
//   one: they are the slots the fewest subsets hold, so a replaced disk together with another
//   changed trait (a network address) still leaves a subset that opens;
// - the HD1 slot, also held by every subset, and the HD2 slot, held by all but five, keep their
//   constants: a disk there could hardly be replaced without losing every key.
#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "keyhold/internal.h"

namespace {

// Each routine first XORs its own sequence base + step * position over the slot. These constants
// are part of the key scheme: changing one changes every key.
struct Constant {
    uint8_t base;
    uint8_t step;
};
constexpr Constant kMemory{0x5C, 0x00};
constexpr Constant kCpu{0x71, 0x03};
constexpr Constant kPci{0xA5, 0x00};
constexpr Constant kDisk1{0xC3, 0x00};
constexpr Constant kDisk2{0x96, 0x00};
constexpr Constant kSound{0x2E, 0x00};
constexpr Constant kFirmware{0xE1, 0x05};
constexpr Constant kDisk3{0x4D, 0x00};
constexpr Constant kSystem{0xB8, 0x01};

constexpr Constant mac_constant(int n)
{
    return {uint8_t(0x3A + 0x11 * n), 0x07};
}

void mix_constant(unsigned char* slot, Constant c)
{
    for (int i = 0; i < GF_SLOT_BYTES; ++i)
        slot[i] ^= uint8_t(c.base + c.step * i);
}

// XORs the characters of text into the slot from *pos on, wrapping at the slot's end.
void mix_string(unsigned char* slot, int* pos, const char* text, size_t limit)
{
    for (size_t i = 0; i < limit && text[i]; ++i) {
        slot[*pos % GF_SLOT_BYTES] ^= uint8_t(text[i]);
        ++*pos;
    }
}

void mix_be32(unsigned char* slot, uint32_t value)
{
    unsigned char be[4];
    qv::store_be32(be, value);
    for (int i = 0; i < 4; ++i)
        slot[i] ^= be[i];
}

// Reads the first line of a small file, trailing white space removed; empty when unreadable.
void read_first_line(const char* path, char* out, size_t size)
{
    out[0] = '\0';
    FILE* f = std::fopen(path, "r");
    if (!f)
        return;
    if (!std::fgets(out, int(size), f))
        out[0] = '\0';
    std::fclose(f);
    size_t len = std::strlen(out);
    while (len > 0 && std::isspace(static_cast<unsigned char>(out[len - 1])))
        out[--len] = '\0';
}

// The first line of the stored path `first`, else of `second`.
void read_identity(int first, int second, char* out, size_t size)
{
    char path[256];
    keyhold::GF_get_ith_path(path, first);
    read_first_line(path, out, size);
    if (out[0])
        return;
    keyhold::GF_get_ith_path(path, second);
    read_first_line(path, out, size);
}

// The serial of the n-th (from 1) fixed disk, in the order of the names under /sys/block, that
// reports one; empty when there are fewer. Loop, RAM and mapped devices report none; removable
// media are skipped because they come and go.
void read_disk_serial(int n, char* out, size_t size)
{
    out[0] = '\0';
    char root[256];
    keyhold::GF_get_ith_path(root, keyhold::kPathDisks);
    DIR* dir = opendir(root);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    int seen = 0;
    for (const std::string& name : names) {
        std::string base = std::string(root) + "/" + name + "/";
        char removable[8];
        read_first_line((base + "removable").c_str(), removable, sizeof removable);
        if (std::strcmp(removable, "1") == 0)
            continue;
        read_first_line((base + "serial").c_str(), out, size);
        if (!out[0])
            read_first_line((base + "device/serial").c_str(), out, size);
        if (!out[0])
            continue;
        if (++seen == n)
            return;
        out[0] = '\0';
    }
}

// The constant, then the text.
int text_trait(unsigned char* slot, Constant c, const char* text)
{
    if (!slot)
        return GF_NULL_SLOT;
    mix_constant(slot, c);
    int pos = 0;
    mix_string(slot, &pos, text, 256);
    return GF_SUCCESS;
}

// The constant, then the given uname strings one after another.
template <typename... Fields>
int uname_trait(unsigned char* slot, Constant c, Fields... fields)
{
    if (!slot)
        return GF_NULL_SLOT;
    mix_constant(slot, c);
    struct utsname names {};
    if (uname(&names) != 0)
        return GF_SUCCESS;
    int pos = 0;
    (mix_string(slot, &pos, names.*fields, sizeof(names.*fields)), ...);
    return GF_SUCCESS;
}

class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

extern "C" {

KEYHOLD_API int _lib_version = 1;

KEYHOLD_API int Solaris_User_Get_Nth_Mac_Address(int n, unsigned char* slot)
{
    if (!slot)
        return GF_NULL_SLOT;
    mix_constant(slot, mac_constant(n));
    Socket sock;
    if (sock.fd() < 0)
        return GF_FAILURE;
    alignas(struct ifreq) char buffer[8192];
    struct ifconf list {};
    list.ifc_len = sizeof buffer;
    list.ifc_buf = buffer;
    if (ioctl(sock.fd(), SIOCGIFCONF, &list) < 0)
        return GF_FAILURE;

    int seen = 0;
    size_t entries = size_t(list.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < entries; ++i) {
        struct ifreq req {};
        std::memcpy(req.ifr_name, list.ifc_req[i].ifr_name, IFNAMSIZ);
        req.ifr_name[IFNAMSIZ - 1] = '\0';
        if (ioctl(sock.fd(), SIOCGIFFLAGS, &req) < 0 || (req.ifr_flags & IFF_LOOPBACK))
            continue;
        if (++seen != n)
            continue;
        // A logical interface ("eth0:1") has the address of its physical one.
        if (char* colon = std::strchr(req.ifr_name, ':'))
            *colon = '\0';
        if (ioctl(sock.fd(), SIOCGIFHWADDR, &req) < 0)
            return GF_SUCCESS;
        const auto* address = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
        for (size_t j = 0; j < sizeof req.ifr_hwaddr.sa_data; ++j)
            slot[j % GF_SLOT_BYTES] ^= address[j];
        return GF_SUCCESS;
    }
    return GF_SUCCESS;
}

KEYHOLD_API int Solaris_User_Get_First_Mac_Address(unsigned char* slot)
{
    return Solaris_User_Get_Nth_Mac_Address(1, slot);
}

KEYHOLD_API int Solaris_User_Get_Second_Mac_Address(unsigned char* slot)
{
    return Solaris_User_Get_Nth_Mac_Address(2, slot);
}

KEYHOLD_API int Solaris_User_Get_Third_Mac_Address(unsigned char* slot)
{
    return Solaris_User_Get_Nth_Mac_Address(3, slot);
}

KEYHOLD_API int Solaris_User_Get_Memory_Size(unsigned char* slot)
{
    if (!slot)
        return GF_NULL_SLOT;
    mix_constant(slot, kMemory);
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        mix_be32(slot, uint32_t((uint64_t(pages) * uint64_t(page_size)) >> 10));
    return GF_SUCCESS;
}

KEYHOLD_API int Solaris_User_Get_CPU_Info(unsigned char* slot)
{
    // The machine name serves as both the architecture and the machine string.
    return uname_trait(slot, kCpu, &utsname::machine, &utsname::machine);
}

static int constant_only(unsigned char* slot, Constant c)
{
    if (!slot)
        return GF_NULL_SLOT;
    mix_constant(slot, c);
    return GF_SUCCESS;
}

KEYHOLD_API int Solaris_User_GetPCI_Config_Data(unsigned char* slot)
{
    char id[257];
    read_identity(keyhold::kPathMachineId, keyhold::kPathProductUuid, id, sizeof id);
    return text_trait(slot, kPci, id);
}

KEYHOLD_API int Solaris_Get_HD1_Serial_Number(unsigned char* slot)
{
    return constant_only(slot, kDisk1);
}

KEYHOLD_API int Solaris_Get_HD2_Serial_Number(unsigned char* slot)
{
    return constant_only(slot, kDisk2);
}

KEYHOLD_API int Solaris_Get_Sound_Card_Info(unsigned char* slot)
{
    char serial[257];
    read_disk_serial(2, serial, sizeof serial);
    return text_trait(slot, kSound, serial);
}

KEYHOLD_API int Solaris_Get_HD3_Serial_Number(unsigned char* slot)
{
    char serial[257];
    read_disk_serial(1, serial, sizeof serial);
    return text_trait(slot, kDisk3, serial);
}

KEYHOLD_API int Solaris_User_Get_Firmware_Data(unsigned char* slot)
{
    // The hardware serial: the firmware's product UUID, else the installation's machine id.
    char serial[257];
    read_identity(keyhold::kPathProductUuid, keyhold::kPathMachineId, serial, sizeof serial);
    return text_trait(slot, kFirmware, serial);
}

KEYHOLD_API int Solaris_Get_Operating_System_Info(unsigned char* slot)
{
    return uname_trait(slot, kSystem, &utsname::nodename, &utsname::release, &utsname::version, &utsname::sysname);
}

KEYHOLD_API int Solaris_User_Get_CPU_Number(unsigned char* slot)
{
    if (!slot)
        return GF_NULL_SLOT;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0)
        mix_be32(slot, uint32_t(online));
    return GF_SUCCESS;
}

KEYHOLD_API int nulldev(unsigned char* slot)
{
    if (!slot)
        return GF_NULL_SLOT;
    std::memset(slot, 0, GF_SLOT_BYTES);
    return GF_SUCCESS;
}

KEYHOLD_API GF_Trait_Routine* Get_FingerPrint_Routines(void)
{
    static GF_Trait_Routine routines[GF_SLOT_COUNT] = {
        Solaris_User_Get_First_Mac_Address,
        Solaris_User_Get_Second_Mac_Address,
        Solaris_User_Get_Third_Mac_Address,
        Solaris_User_Get_Memory_Size,
        Solaris_User_Get_CPU_Info,
        Solaris_User_GetPCI_Config_Data,
        Solaris_Get_HD1_Serial_Number,
        Solaris_Get_HD2_Serial_Number,
        Solaris_Get_Sound_Card_Info,
        Solaris_User_Get_Firmware_Data,
        Solaris_Get_HD3_Serial_Number,
        Solaris_Get_Operating_System_Info,
        Solaris_User_Get_CPU_Number,
        nulldev,
        nulldev,
        nulldev,
        nulldev,
    };
    return routines;
}

}  // extern "C"

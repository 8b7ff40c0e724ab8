// Big-endian field access for the records the system defines in network byte order (the compiled
// configuration, its instructions, the log record, the records between the module and user space).
// Freestanding: usable in the module, the compiler and user space alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

constexpr uint16_t load_be16(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

constexpr uint32_t load_be32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

constexpr uint64_t load_be64(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint64_t(load_be32(b)) << 32) | load_be32(b + 4);
}

constexpr void store_be16(void* p, uint16_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

constexpr void store_be32(void* p, uint32_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

constexpr void store_be64(void* p, uint64_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    store_be32(b, uint32_t(v >> 32));
    store_be32(b + 4, uint32_t(v));
}

// A big-endian field inside a record struct. Byte-sized storage keeps the struct free of padding and
// of alignment demands, so a record can be laid over any byte of an image.
template <typename T>
struct be {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    uint8_t bytes[sizeof(T)];

    constexpr T get() const
    {
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(bytes[0]);
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(load_be16(bytes));
        else if constexpr (sizeof(T) == 4)
            return static_cast<T>(load_be32(bytes));
        else
            return static_cast<T>(load_be64(bytes));
    }
    constexpr void set(T v)
    {
        if constexpr (sizeof(T) == 1)
            bytes[0] = static_cast<uint8_t>(v);
        else if constexpr (sizeof(T) == 2)
            store_be16(bytes, static_cast<uint16_t>(v));
        else if constexpr (sizeof(T) == 4)
            store_be32(bytes, static_cast<uint32_t>(v));
        else
            store_be64(bytes, static_cast<uint64_t>(v));
    }
    constexpr operator T() const { return get(); }
    constexpr be& operator=(T v)
    {
        set(v);
        return *this;
    }
};

using be16 = be<uint16_t>;
using be32 = be<uint32_t>;
using be64 = be<uint64_t>;
using bei16 = be<int16_t>;
using bei32 = be<int32_t>;
using bei64 = be<int64_t>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);

} // namespace qv

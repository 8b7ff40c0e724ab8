/* The relay update library (libicfrelay) as the agent binds it at run time and as our library
 * exports it: C linkage, wide strings of 32-bit wchar_t, the 15 functions looked up by name.
 * A status above 0 is success, 0 or less a failure. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ICFRELAY_Status;
enum {
    ICFRELAY_OK = 1,
    ICFRELAY_UNCHANGED = 2, /* the store already held every component */
    ICFRELAY_E_GENERIC = 0,
    ICFRELAY_E_INVALID_ARG = -1,
    ICFRELAY_E_NOT_STARTED = -2,
    ICFRELAY_E_SOURCE = -3,
    ICFRELAY_E_NO_MEMORY = -4,
    ICFRELAY_E_SIGNATURE = -5,
    ICFRELAY_E_PACKAGE = -6,
    ICFRELAY_E_STORE = -7,
    ICFRELAY_E_CANCELLED = -8,
    ICFRELAY_E_INDEX = -9, /* the signed index does not parse */
    ICFRELAY_E_BUSY = -18,
};

/* Bytes of the caller's buffer for a status text (64 wide characters with the terminator). */
#define ICFRELAY_STATUS_TEXT_BYTES 256

typedef struct ICFRELAY_ContextImpl* ICFRELAY_Context;
typedef int32_t ICFRELAY_EventType;   /* 0 download start, 1 progress, 2 removal begins, 3 removal failed */
typedef int32_t ICFRELAY_EventResult; /* 0 cancel, 1 go on */
typedef int32_t ICFRELAY_OptionType;

typedef struct ICFRELAY_Version {
    uint64_t major;
    uint64_t minor;
    uint64_t build;
} ICFRELAY_Version;

typedef struct ICFRELAY_Proxy {
    int32_t kind; /* 0 http, else socks */
    wchar_t* host;
    uint16_t port;
    wchar_t* user;
    wchar_t* password;
} ICFRELAY_Proxy;

typedef struct ICFRELAY_Source {
    wchar_t* address;
    uint64_t reserved0;
    uint64_t reserved1;
    ICFRELAY_Proxy* proxy;
} ICFRELAY_Source;

typedef struct ICFRELAY_EntityItem {
    int32_t cls;
    int32_t type;
    int32_t language;
    int32_t platform;
    int32_t region;
    int32_t oem;
    uint64_t major;
    uint64_t minor;
    uint64_t build;
    uint64_t reserved;
} ICFRELAY_EntityItem;

typedef struct ICFRELAY_Product {
    int32_t cls;
    int32_t type;
    int32_t language;
    int32_t platform;
    int32_t region;
    int32_t oem;
    uint64_t major;
    uint64_t minor;
    uint64_t build;
    uint64_t reserved;
    ICFRELAY_EntityItem* components;
    uint64_t componentCount;
} ICFRELAY_Product;

typedef struct ICFRELAY_Information {
    ICFRELAY_Product* products;
    uint64_t count;
} ICFRELAY_Information;

typedef struct ICFRELAY_EventMessage {
    const wchar_t* name;
    uint32_t size;
    uint32_t flag; /* 0 for the events the relay reports */
} ICFRELAY_EventMessage;

typedef ICFRELAY_EventResult (*ICFRELAY_EventHandler)(ICFRELAY_EventType, ICFRELAY_EventMessage*, void*);

#define ICFRELAY_FUNCTIONS(X)                                                                                  \
    X(ICFRELAY_Startup, ICFRELAY_Status, (uint32_t))                                                           \
    X(ICFRELAY_Shutdown, ICFRELAY_Status, (void))                                                              \
    X(ICFRELAY_GetVersion, ICFRELAY_Status, (ICFRELAY_Version*))                                               \
    X(ICFRELAY_GetStatusMessage, ICFRELAY_Status, (ICFRELAY_Status, wchar_t*))                                 \
    X(ICFRELAY_CreateContext, ICFRELAY_Status, (ICFRELAY_Context*, const wchar_t*))                            \
    X(ICFRELAY_DestroyContext, ICFRELAY_Status, (ICFRELAY_Context))                                            \
    X(ICFRELAY_Duplicate, ICFRELAY_Status,                                                                     \
      (ICFRELAY_Context, const ICFRELAY_Product*, uint64_t, const ICFRELAY_Source*, uint64_t,                  \
       ICFRELAY_Information**))                                                                                \
    X(ICFRELAY_StartServer, ICFRELAY_Status, (ICFRELAY_Context, const wchar_t*, uint16_t))                     \
    X(ICFRELAY_StopServer, ICFRELAY_Status, (ICFRELAY_Context))                                                \
    X(ICFRELAY_GetInformation, ICFRELAY_Status,                                                                \
      (ICFRELAY_Context, const ICFRELAY_Product*, uint64_t, const ICFRELAY_Source*, uint64_t,                  \
       ICFRELAY_Information**))                                                                                \
    X(ICFRELAY_DestroyData, ICFRELAY_Status, (ICFRELAY_Information*))                                          \
    X(ICFRELAY_ExportComponent, ICFRELAY_Status, (ICFRELAY_Context, ICFRELAY_EntityItem, const wchar_t*))      \
    X(ICFRELAY_SetOption, ICFRELAY_Status, (ICFRELAY_Context, ICFRELAY_OptionType, uint64_t))                  \
    X(ICFRELAY_SubscribeEvent, ICFRELAY_Status, (ICFRELAY_Context, ICFRELAY_EventType, ICFRELAY_EventHandler, void*)) \
    X(ICFRELAY_UnsubscribeEvent, ICFRELAY_Status,                                                              \
      (ICFRELAY_Context, ICFRELAY_EventType, ICFRELAY_EventHandler*, void**))

#define ICFRELAY_DECLARE_TYPE(name, result, args) typedef result(*name##_fn) args;
ICFRELAY_FUNCTIONS(ICFRELAY_DECLARE_TYPE)
#undef ICFRELAY_DECLARE_TYPE

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(wchar_t) == 4, "wide strings of the update libraries are UTF-32");
static_assert(sizeof(ICFRELAY_EntityItem) == 56 && offsetof(ICFRELAY_EntityItem, major) == 24);
static_assert(offsetof(ICFRELAY_Product, major) == offsetof(ICFRELAY_EntityItem, major));
static_assert(offsetof(ICFRELAY_Product, components) == 56 && sizeof(ICFRELAY_Product) == 72);
static_assert(offsetof(ICFRELAY_Source, proxy) == 24 && sizeof(ICFRELAY_Source) == 32);
static_assert(sizeof(ICFRELAY_Information) == 16);
static_assert(ICFRELAY_STATUS_TEXT_BYTES / sizeof(wchar_t) == 64);

#include "icfwide.h"
#endif

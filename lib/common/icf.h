/* The component update library (libicf) as the agent binds it at run time and as our library
 * exports it: C linkage, wide strings of 32-bit wchar_t, the 18 functions looked up by name. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The top two bits are the severity: 0 success, 1 and 2 warnings, 3 error. */
typedef uint32_t ICF_Status;
#define ICF_SEVERITY(s) (((uint32_t)(s)) >> 30)
#define ICF_IS_ERROR(s) (ICF_SEVERITY(s) == 3u)

enum {
    ICF_OK = 0,
    ICF_NOTHING_TO_DO = 2,            /* every component is current */
    ICF_E_GENERIC = 0xC0000000u,
    ICF_E_INVALID_ARG = 0xC0000001u,
    ICF_E_NO_MEMORY = 0xC0000002u,
    ICF_E_NOT_STARTED = 0xC0000003u,
    ICF_E_CONFIG = 0xC0000004u,       /* the configuration text does not parse */
    ICF_E_SOURCE = 0xC0000005u,       /* the feed cannot be read */
    ICF_E_SIGNATURE = 0xC0000006u,    /* the index's signature does not verify */
    ICF_E_NO_SOURCE = 0xC0000007u,
    ICF_E_PACKAGE = 0xC0000008u,      /* a package differs from its index entry */
    ICF_E_EXTRACT = 0xC0000009u,      /* a package does not unpack */
    ICF_E_PRODUCT = 0xC000000Au,      /* the product text does not parse */
    ICF_E_BUFFER = 0xC000000Bu,       /* the caller's buffer is too small */
    ICF_E_CANCELLED = 0xC000000Cu,
    ICF_E_INDEX = 0xC000000Du,        /* the signed index does not parse */
    ICF_E_VERSION_FILE = 0xC0020009u, /* the agent could not record the result */
    ICF_E_INSTALL = 0xC002000Au,      /* the agent could not install a component's files */
    ICF_W_PARTIAL = 0x40000001u,      /* some components were not installed; the result says which */
};

typedef struct ICF_Version {
    uint64_t major;
    uint64_t minor;
    uint64_t build;
} ICF_Version;

typedef struct ICF_StatusMessage {
    const wchar_t* text; /* static text, never null */
} ICF_StatusMessage;

typedef struct ICF_ContextImpl* ICF_Context;
typedef struct ICF_DataImpl* ICF_Data;
typedef int32_t ICF_EventType;
typedef int32_t ICF_EventResult; /* 0 cancel, 1 go on */
typedef int32_t ICF_FeedbackOption;

enum {
    ICF_EVENT_DOWNLOAD_BEGIN = 4,
    ICF_EVENT_DOWNLOAD_END = 5,
    ICF_EVENT_PROGRESS = 6,
    ICF_EVENT_INSTALL = 7,
    ICF_EVENT_INSTALLED = 8,
    ICF_EVENT_REMOVING = 9,
    ICF_EVENT_REMOVE_FAILED = 10,
};

typedef struct ICF_EventMessage {
    const wchar_t* first;  /* 0: component directory */
    const wchar_t* second; /* 8: file or package name */
    uint64_t reserved0;    /* 16 */
    uint32_t reserved1;    /* 24 */
    uint32_t size;         /* 28: bytes of the download */
    void* pointer;         /* 32: set when the download is resumed */
} ICF_EventMessage;

typedef ICF_EventResult (*ICF_EventCallback)(ICF_EventType, ICF_EventMessage*, void*);

#define ICF_FUNCTIONS(X)                                                                                      \
    X(ICF_Cleanup, ICF_Status, (void))                                                                        \
    X(ICF_CreateContext, ICF_Status, (ICF_Context*, const wchar_t*))                                          \
    X(ICF_CreateDataHandle, ICF_Status, (ICF_Data*))                                                          \
    X(ICF_DestroyContext, ICF_Status, (ICF_Context*))                                                         \
    X(ICF_DestroyDataHandle, ICF_Status, (ICF_Data*))                                                         \
    X(ICF_Feedback, ICF_Status, (ICF_Context*, const void*, unsigned long, ICF_FeedbackOption))               \
    X(ICF_GetStatusMessage, ICF_StatusMessage, (ICF_Status))                                                  \
    X(ICF_GetVersion, ICF_Status, (ICF_Version*))                                                             \
    X(ICF_GetWideString, ICF_Status, (ICF_Data*, wchar_t*, unsigned long))                                    \
    X(ICF_GetWideStringLength, ICF_Status, (ICF_Data*, unsigned long*))                                       \
    X(ICF_QueryMetaInformation, ICF_Status, (ICF_Context*, const wchar_t*, ICF_Data*))                        \
    X(ICF_QueryUpdateInformation, ICF_Status, (ICF_Context*, const wchar_t*, ICF_Data*))                      \
    X(ICF_SetWideString, ICF_Status, (ICF_Data*, const wchar_t*))                                             \
    X(ICF_Shutdown, ICF_Status, (void))                                                                       \
    X(ICF_Startup, ICF_Status, (void*))                                                                       \
    X(ICF_SubscribeEvent, ICF_Status, (ICF_Context*, ICF_EventType, ICF_EventCallback, void*))                \
    X(ICF_UnsubscribeEvent, ICF_Status, (ICF_Context*, ICF_EventType, ICF_EventCallback*, void**))            \
    X(ICF_Update, ICF_Status, (ICF_Context*, const wchar_t*, ICF_Data*))

#define ICF_DECLARE_TYPE(name, result, args) typedef result(*name##_fn) args;
ICF_FUNCTIONS(ICF_DECLARE_TYPE)
#undef ICF_DECLARE_TYPE

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(wchar_t) == 4, "wide strings of the update libraries are UTF-32");
static_assert(offsetof(ICF_EventMessage, first) == 0);
static_assert(offsetof(ICF_EventMessage, second) == 8);
static_assert(offsetof(ICF_EventMessage, size) == 28);
static_assert(offsetof(ICF_EventMessage, pointer) == 32);
static_assert(sizeof(ICF_Version) == 24);

#include "icfwide.h"
#endif

/* The agent's access to the filter module's devices: a handle with a pool of descriptors of the main
 * node, one ioctl path that every operation takes, buffered readers of the log records and of the SSL
 * key requests, and one wrapper per module function.
 *
 * Results: 0 success; a positive value is a system error number; a negative value is the module's
 * own code (-100xx) or one of QVI_ERR_*. QVI_NO_RECORD (71) means a device read held no valid record.
 * Every wrapper answers 0 at once for the dummy handle of test mode and transfers nothing. */
#ifndef AGENT_CONFIG_QVI_H
#define AGENT_CONFIG_QVI_H

#include <stddef.h>
#include <stdint.h>

#include "common/qva_config.h"
#include "common/qva_log.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QVI_ERR_NO_HANDLE = -10,
    QVI_ERR_ARGUMENT = -1,
    QVI_NO_RECORD = 71, /* EPROTO: the data read held no valid record */
    QVI_DESCRIPTORS = 12,
    QVI_STREAM_BUFFER = 65536,
    QVI_STREAM_LOG = 0,
    QVI_STREAM_SSL = 1,
    QVI_SSL_REQUEST_HDR = 80,
    QVI_INTERFACE_LIST_SIZE = 4740,
    QVI_INTERFACE_ENTRY_SIZE = 148,
    QVI_VERSION_TEXT = 100,
    QVI_TRACE_CONFIG_SIZE = 1024,
    QVI_EVENT_SIZE = 8192,
    QVI_NVS_ANSWER_SIZE = 140,
    QVI_CONN_INFO_SIZE = 28,
};

struct qvi_handle_s;

/* Ioctl 45: the module's version text, and a second text when the module sent one. */
struct qvi_version_s {
    char text[QVI_VERSION_TEXT];
    const char* second;
};

const char* qvi_default_device(void);
/* Opens the node (null: the default) QVI_DESCRIPTORS times; all or nothing. */
int qvi_open(const char* path, struct qvi_handle_s** handle);
int qvi_open_dummy(struct qvi_handle_s** handle);
int qvi_close(struct qvi_handle_s* h);
int qvi_driver_available(const struct qvi_handle_s* h);
int qvi_vm_offline(const struct qvi_handle_s* h);
int qvi_is_dummy(const struct qvi_handle_s* h);

/* Takes a free descriptor (waiting while all are busy), issues the call, gives the descriptor back. */
int qvi_ioctl(struct qvi_handle_s* h, uint32_t cmd, const void* in, uint32_t in_len, void* out, uint32_t out_len,
              uint32_t* produced);
/* Refills a stream's buffer from its device: 1 with the byte count, 0 with the error saved in the stream. */
int qvi_read_device(struct qvi_handle_s* h, int stream, uint32_t* len);
/* The next record of a stream. The data pointer stays valid until the next read of the same stream. */
int qvi_get_log(struct qvi_handle_s* h, struct qva_log_entry_s* header, const uint8_t** data, uint32_t* data_len);
int qvi_get_ssl_request(struct qvi_handle_s* h, uint8_t header[QVI_SSL_REQUEST_HDR], const uint8_t** data,
                        uint32_t* data_len);

int qvi_load_config(struct qvi_handle_s* h, const void* image, uint32_t size);
int qvi_set_varv(struct qvi_handle_s* h, struct qva_filter_variable_s* var);
int qvi_set_var(struct qvi_handle_s* h, uint32_t id, uint32_t value);
int qvi_get_varv(struct qvi_handle_s* h, struct qva_filter_variable_s* var);
int qvi_get_var(struct qvi_handle_s* h, uint32_t id, struct qva_filter_variable_s* var);
int qvi_ifconfig(struct qvi_handle_s* h, void* list /* QVI_INTERFACE_LIST_SIZE bytes */);
int qvi_get_stats(struct qvi_handle_s* h, void* buffer, uint32_t size);
int qvi_add_blacklist(struct qvi_handle_s* h, const void* record /* 24 bytes */);
int qvi_get_blacklist(struct qvi_handle_s* h, void* record /* 44-byte header + the size at byte 36 */);
int qvi_clear_config(struct qvi_handle_s* h);
int qvi_set_tz(struct qvi_handle_s* h, int32_t adjustment);
int qvi_get_tz(struct qvi_handle_s* h, int32_t* adjustment);
int qvi_ssl_response(struct qvi_handle_s* h, const void* response, uint32_t length);
int qvi_get_tcp_conn_counts(struct qvi_handle_s* h, void* record);
int qvi_get_conn_states(struct qvi_handle_s* h, void* record /* 680 bytes */);
int qvi_dump_conn_info(struct qvi_handle_s* h, const void* request /* 28 bytes */);
int qvi_flush_logs(struct qvi_handle_s* h);
int qvi_get_trace(struct qvi_handle_s* h, char* text, uint32_t size);
int qvi_get_trace_config(struct qvi_handle_s* h, char* text /* 1024 bytes */);
int qvi_set_trace_config(struct qvi_handle_s* h, const char* text /* 1024 bytes */);
int qvi_get_version(struct qvi_handle_s* h, struct qvi_version_s* version);
int qvi_get_table(struct qvi_handle_s* h, struct qva_table_entry_s* entry);
int qvi_set_table(struct qvi_handle_s* h, struct qva_table_entry_s* entry);
int qvi_walk_table(struct qvi_handle_s* h, struct qva_table_entry_s* entry);
int qvi_inject(struct qvi_handle_s* h, const void* frame, uint32_t* result);
int qvi_get_conntrack(struct qvi_handle_s* h, void* buffer, uint32_t size, uint32_t* produced);
int qvi_get_profile_stats(struct qvi_handle_s* h, void* buffer);
int qvi_set_selftest(struct qvi_handle_s* h, uint32_t value);
int qvi_get_selftest(struct qvi_handle_s* h, uint32_t* value);
int qvi_get_vstats(struct qvi_handle_s* h, void* buffer, uint32_t size);
/* On success *event is a QVI_EVENT_SIZE buffer from malloc that the caller frees. */
int qvi_event_get(struct qvi_handle_s* h, void** event);
int qvi_nvs_rate(struct qvi_handle_s* h, const void* answer /* 140 bytes */);

#ifdef __cplusplus
}
#endif

#endif

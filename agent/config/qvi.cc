// The module device library: descriptor pool, ioctl path, record streams and the wrappers.
#include "agent/config/qvi.h"

#include <fcntl.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/byteorder.h"
#include "common/qva_blacklist.h"
#include "common/qva_ioctl.h"
#include "qvadev/qvadev.h"

struct qvi_stream_s {
    std::mutex lock;
    std::unique_ptr<uint8_t[]> buf;
    uint8_t* cur = nullptr; // both null: empty
    uint8_t* end = nullptr;
    int err = 0;            // of the last failed device read
};

struct qvi_handle_s {
    explicit qvi_handle_s(bool is_dummy = false) : dummy(is_dummy) {}
    const bool dummy;
    std::mutex lock; // the pool: free map and waiters
    std::condition_variable cond;
    int fd[QVI_DESCRIPTORS] = {};
    uint32_t free_map = 0;   // bit i set: fd[i] is free
    uint32_t waiters = 0;
    std::string ssl_path;
    int ssl_fd = -1;         // opened on the first SSL read, under the SSL stream's lock
    qvi_stream_s log;
    qvi_stream_s ssl;
};

namespace {

constexpr uint32_t kAllFree = (1u << QVI_DESCRIPTORS) - 1;

qvi_handle_s* dummy_handle()
{
    static qvi_handle_s h(true);
    return &h;
}

int take_descriptor(qvi_handle_s* h)
{
    std::unique_lock<std::mutex> g(h->lock);
    while (h->free_map == 0) {
        h->waiters++;
        h->cond.wait(g);
        h->waiters--;
    }
    int i = std::countr_zero(h->free_map);
    h->free_map &= ~(1u << i);
    return i;
}

void give_descriptor(qvi_handle_s* h, int i)
{
    std::lock_guard<std::mutex> g(h->lock);
    h->free_map |= 1u << i;
    if (h->waiters)
        h->cond.notify_one();
}

// Fills a stream's buffer from its device; the caller holds the stream's lock.
bool read_device_locked(qvi_handle_s* h, int stream, uint32_t* len)
{
    qvi_stream_s& s = stream == QVI_STREAM_SSL ? h->ssl : h->log;
    if (!s.buf)
        s.buf.reset(new uint8_t[QVI_STREAM_BUFFER]);
    s.cur = s.end = nullptr;
    ssize_t n;
    if (stream == QVI_STREAM_SSL) {
        if (h->ssl_fd < 0) {
            h->ssl_fd = qvadev_open(h->ssl_path.c_str(), O_RDWR);
            if (h->ssl_fd < 0) {
                s.err = errno;
                return false;
            }
        }
        n = qvadev_read(h->ssl_fd, s.buf.get(), QVI_STREAM_BUFFER);
        s.err = n < 0 ? errno : 0;
    } else {
        int i = take_descriptor(h);
        n = qvadev_read(h->fd[i], s.buf.get(), QVI_STREAM_BUFFER);
        s.err = n < 0 ? errno : 0;
        give_descriptor(h, i);
    }
    if (n < 1) {
        // An empty read holds no record; it must not leave an older error number behind.
        if (n == 0)
            s.err = QVI_NO_RECORD;
        return false;
    }
    s.cur = s.buf.get();
    s.end = s.cur + n;
    if (len)
        *len = uint32_t(n);
    return true;
}

// A log header that can be trusted where the stream has lost its place: its own size, a length word
// that matches its data, and that data within the read (a device read holds whole records only).
bool trusted_log_header(const uint8_t* p, size_t left)
{
    if (left < QVA_LOG_ENTRY_SIZE || qv::load_be32(p + offsetof(qva_log_entry_s, size)) != QVA_LOG_ENTRY_SIZE)
        return false;
    bool follows = qv::load_be32(p + offsetof(qva_log_entry_s, dflags)) & QVA_LD_DATA_FOLLOWS;
    uint32_t dlen = follows ? qv::load_be16(p + offsetof(qva_log_entry_s, data_len)) : 0;
    return qv::load_be32(p + offsetof(qva_log_entry_s, len)) == QVA_LOG_ENTRY_HDR + dlen &&
           QVA_LOG_ENTRY_SIZE + dlen <= left;
}

// The next record of a stream: a header of hdr_size bytes, then its data. Log headers carry their
// own length (which must be 176) and a flag telling whether data follows; SSL requests always have
// the data length of their first word. A log header with another size is handed over as it is,
// without data, so that the caller can report it; the stream goes on at the next header it can trust
// in the same read, so the good records after a damaged one are kept.
int next_record(qvi_handle_s* h, int stream, void* header, const uint8_t** data, uint32_t* data_len)
{
    qvi_stream_s& s = stream == QVI_STREAM_SSL ? h->ssl : h->log;
    const uint32_t hdr_size = stream == QVI_STREAM_SSL ? uint32_t(QVI_SSL_REQUEST_HDR) : uint32_t(QVA_LOG_ENTRY_SIZE);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.cur == s.end && !read_device_locked(h, stream, nullptr))
        return s.err ? s.err : QVI_NO_RECORD;
    size_t left = size_t(s.end - s.cur);
    if (left < hdr_size) {
        s.cur = s.end = nullptr;
        return QVI_NO_RECORD;
    }
    const uint8_t* p = s.cur;
    uint32_t want;
    if (stream == QVI_STREAM_SSL) {
        want = qv::load_be32(p);
    } else {
        if (qv::load_be32(p + offsetof(qva_log_entry_s, size)) != QVA_LOG_ENTRY_SIZE) {
            std::memcpy(header, p, hdr_size);
            const uint8_t* next = p + 1;
            while (next < s.end && !trusted_log_header(next, size_t(s.end - next)))
                ++next;
            if (next < s.end)
                s.cur = const_cast<uint8_t*>(next);
            else
                s.cur = s.end = nullptr;
            *data = nullptr;
            *data_len = 0;
            return 0;
        }
        bool follows = qv::load_be32(p + offsetof(qva_log_entry_s, dflags)) & QVA_LD_DATA_FOLLOWS;
        want = follows ? qv::load_be16(p + offsetof(qva_log_entry_s, data_len)) : 0;
    }
    std::memcpy(header, p, hdr_size);
    s.cur += hdr_size;
    left -= hdr_size;
    uint32_t take = want < left ? want : uint32_t(left);
    *data = take ? s.cur : nullptr;
    *data_len = take;
    s.cur += take;
    return 0;
}

// Wrappers: the dummy answers 0 without transfer, a missing handle -10.
int call(qvi_handle_s* h, uint32_t cmd, const void* in, uint32_t in_len, void* out, uint32_t out_len,
         uint32_t* produced = nullptr)
{
    if (h && h->dummy)
        return 0;
    return qvi_ioctl(h, cmd, in, in_len, out, out_len, produced);
}

// The answer of a wrapper that makes no call: -10 without handle, 0 for the dummy.
int no_call(qvi_handle_s* h)
{
    return h ? 0 : QVI_ERR_NO_HANDLE;
}

// A wrapper whose record is missing: -10 without handle, 0 for the dummy, else -1.
int missing(qvi_handle_s* h)
{
    if (!h)
        return QVI_ERR_NO_HANDLE;
    return h->dummy ? 0 : QVI_ERR_ARGUMENT;
}

void set_check_word(qva_table_entry_s* e)
{
    e->check = 0;
    e->check = qva_table_entry_sum(e);
}

} // namespace

extern "C" {

const char* qvi_default_device(void)
{
    return "/dev/qva";
}

int qvi_open(const char* path, qvi_handle_s** handle)
{
    if (!handle)
        return QVI_ERR_ARGUMENT;
    *handle = nullptr;
    if (!path)
        path = qvi_default_device();
    auto h = std::make_unique<qvi_handle_s>();
    for (int i = 0; i < QVI_DESCRIPTORS; i++) {
        h->fd[i] = qvadev_open(path, O_RDWR);
        if (h->fd[i] < 0) {
            int err = errno ? errno : ENXIO;
            while (i-- > 0)
                qvadev_close(h->fd[i]);
            return err;
        }
    }
    h->free_map = kAllFree;
    h->ssl_path = std::string(path) + "_ssl";
    *handle = h.release();
    return 0;
}

int qvi_open_dummy(qvi_handle_s** handle)
{
    if (!handle)
        return QVI_ERR_ARGUMENT;
    *handle = dummy_handle();
    return 0;
}

int qvi_close(qvi_handle_s* h)
{
    if (!h)
        return QVI_ERR_NO_HANDLE;
    if (h->dummy)
        return 0;
    int rc = 0;
    for (int fd : h->fd)
        if (qvadev_close(fd) != 0)
            rc = errno;
    if (h->ssl_fd >= 0 && qvadev_close(h->ssl_fd) != 0)
        rc = errno;
    delete h;
    return rc;
}

int qvi_driver_available(const qvi_handle_s* h)
{
    return h ? 1 : 0;
}

int qvi_vm_offline(const qvi_handle_s*)
{
    return 0;
}

int qvi_is_dummy(const qvi_handle_s* h)
{
    return h && h->dummy ? 1 : 0;
}

int qvi_ioctl(qvi_handle_s* h, uint32_t cmd, const void* in, uint32_t in_len, void* out, uint32_t out_len,
              uint32_t* produced)
{
    if (!h)
        return QVI_ERR_NO_HANDLE;
    if (h->dummy)
        return 0;
    qva_ioctl_block_s block{uint64_t(uintptr_t(in)), uint64_t(uintptr_t(out)), in_len, out_len};
    int i = take_descriptor(h);
    int rc = qvadev_ioctl(h->fd[i], cmd, &block);
    int err = errno;
    give_descriptor(h, i);
    if (rc == -1)
        return err ? err : EIO;
    if (rc == 0 && produced)
        *produced = block.out_len;
    return rc;
}

int qvi_read_device(qvi_handle_s* h, int stream, uint32_t* len)
{
    if (!h || h->dummy || (stream != QVI_STREAM_LOG && stream != QVI_STREAM_SSL))
        return 0;
    qvi_stream_s& s = stream == QVI_STREAM_SSL ? h->ssl : h->log;
    std::lock_guard<std::mutex> g(s.lock);
    return read_device_locked(h, stream, len) ? 1 : 0;
}

int qvi_get_log(qvi_handle_s* h, qva_log_entry_s* header, const uint8_t** data, uint32_t* data_len)
{
    if (!h)
        return QVI_ERR_NO_HANDLE;
    if (h->dummy)
        return 0;
    if (!header || !data || !data_len)
        return QVI_ERR_ARGUMENT;
    return next_record(h, QVI_STREAM_LOG, header, data, data_len);
}

int qvi_get_ssl_request(qvi_handle_s* h, uint8_t header[QVI_SSL_REQUEST_HDR], const uint8_t** data,
                        uint32_t* data_len)
{
    if (!h)
        return QVI_ERR_NO_HANDLE;
    if (h->dummy)
        return 0;
    if (!header || !data || !data_len)
        return QVI_ERR_ARGUMENT;
    return next_record(h, QVI_STREAM_SSL, header, data, data_len);
}

int qvi_load_config(qvi_handle_s* h, const void* image, uint32_t size)
{
    return call(h, QVA_IOCTL_SET_FILTER_CONFIG, image, size, nullptr, 0);
}

int qvi_set_varv(qvi_handle_s* h, qva_filter_variable_s* var)
{
    if (!var)
        return missing(h);
    return call(h, QVA_IOCTL_SET_VAR, var, sizeof *var, var, sizeof *var);
}

int qvi_set_var(qvi_handle_s* h, uint32_t id, uint32_t value)
{
    qva_filter_variable_s var{id, value};
    return qvi_set_varv(h, &var);
}

int qvi_get_varv(qvi_handle_s* h, qva_filter_variable_s* var)
{
    if (!var)
        return missing(h);
    return call(h, QVA_IOCTL_GET_VAR, var, sizeof *var, var, sizeof *var);
}

int qvi_get_var(qvi_handle_s* h, uint32_t id, qva_filter_variable_s* var)
{
    if (!var)
        return missing(h);
    *var = {id, 0};
    return qvi_get_varv(h, var);
}

int qvi_ifconfig(qvi_handle_s* h, void* list)
{
    if (!list)
        return missing(h);
    return call(h, QVA_IOCTL_GET_INTERFACES, nullptr, 0, list, QVI_INTERFACE_LIST_SIZE);
}

int qvi_get_stats(qvi_handle_s* h, void* buffer, uint32_t size)
{
    if (!buffer)
        return missing(h);
    return call(h, QVA_IOCTL_GET_STATS, buffer, 128, buffer, size);
}

int qvi_add_blacklist(qvi_handle_s* h, const void* record)
{
    if (!record)
        return missing(h);
    return call(h, QVA_IOCTL_BLACKLIST_SET, record, 24, nullptr, 0);
}

int qvi_get_blacklist(qvi_handle_s* h, void* record)
{
    if (!record)
        return missing(h);
    if (!h || h->dummy)
        return no_call(h);
    uint32_t n = qv::load_be32(static_cast<uint8_t*>(record) + 36);
    if (n > UINT32_MAX - QVA_BLACKLIST_HDR_SIZE)
        return QVI_ERR_ARGUMENT;
    return call(h, QVA_IOCTL_BLACKLIST_GET, record, QVA_BLACKLIST_HDR_SIZE + n, record,
                QVA_BLACKLIST_HDR_SIZE + n);
}

int qvi_clear_config(qvi_handle_s* h)
{
    return call(h, QVA_IOCTL_CLR_FILTER_CONFIG, nullptr, 0, nullptr, 0);
}

int qvi_set_tz(qvi_handle_s* h, int32_t adjustment)
{
    return call(h, QVA_IOCTL_SET_TZ, &adjustment, 4, nullptr, 0);
}

int qvi_get_tz(qvi_handle_s* h, int32_t* adjustment)
{
    if (!adjustment)
        return missing(h);
    return call(h, QVA_IOCTL_GET_TZ, nullptr, 0, adjustment, 4);
}

int qvi_ssl_response(qvi_handle_s* h, const void* response, uint32_t length)
{
    if (!response)
        return missing(h);
    return call(h, QVA_IOCTL_SSL_RESPONSE, response, length, nullptr, 0);
}

int qvi_get_tcp_conn_counts(qvi_handle_s* h, void* record)
{
    if (!record)
        return missing(h);
    if (!h || h->dummy)
        return no_call(h);
    uint64_t out = 16 + 8 * uint64_t(qv::load_be32(static_cast<uint8_t*>(record) + 4));
    if (out > UINT32_MAX)
        return QVI_ERR_ARGUMENT;
    return call(h, QVA_IOCTL_TCP_CONN_COUNTS, record, 16, record, uint32_t(out));
}

int qvi_get_conn_states(qvi_handle_s* h, void* record)
{
    if (!record)
        return missing(h);
    return call(h, QVA_IOCTL_CONN_STATES, record, 680, record, 680);
}

int qvi_dump_conn_info(qvi_handle_s* h, const void* request)
{
    if (!request)
        return missing(h);
    return call(h, QVA_IOCTL_CONN_INFO, request, QVI_CONN_INFO_SIZE, nullptr, 0);
}

int qvi_flush_logs(qvi_handle_s* h)
{
    return call(h, QVA_IOCTL_FLUSH_LOGS, nullptr, 0, nullptr, 0);
}

int qvi_get_trace(qvi_handle_s* h, char* text, uint32_t size)
{
    if (!text || size == 0)
        return missing(h);
    uint32_t produced = 0;
    int rc = call(h, QVA_IOCTL_GET_TRACE, nullptr, 0, text, size, &produced);
    if (rc == 0 && h && !h->dummy)
        text[produced < size ? produced : size - 1] = 0;
    return rc;
}

int qvi_get_trace_config(qvi_handle_s* h, char* text)
{
    if (!text)
        return missing(h);
    return call(h, QVA_IOCTL_GET_TRACE_CONFIG, nullptr, 0, text, QVI_TRACE_CONFIG_SIZE);
}

int qvi_set_trace_config(qvi_handle_s* h, const char* text)
{
    if (!text)
        return missing(h);
    return call(h, QVA_IOCTL_SET_TRACE_CONFIG, text, QVI_TRACE_CONFIG_SIZE, nullptr, 0);
}

int qvi_get_version(qvi_handle_s* h, qvi_version_s* version)
{
    if (!version)
        return missing(h);
    uint32_t produced = 0;
    int rc = call(h, QVA_IOCTL_GET_VERSION, nullptr, 0, version->text, QVI_VERSION_TEXT, &produced);
    if (rc != 0 || !h || h->dummy)
        return rc;
    version->text[QVI_VERSION_TEXT - 1] = 0;
    size_t first = strlen(version->text);
    version->second = produced > first + 1 && first + 1 < QVI_VERSION_TEXT - 1 ? version->text + first + 1 : nullptr;
    return 0;
}

int qvi_get_table(qvi_handle_s* h, qva_table_entry_s* entry)
{
    if (!entry)
        return missing(h);
    set_check_word(entry);
    return call(h, QVA_IOCTL_TABLE_GET, entry, sizeof *entry, entry, sizeof *entry);
}

int qvi_set_table(qvi_handle_s* h, qva_table_entry_s* entry)
{
    if (!entry)
        return missing(h);
    set_check_word(entry);
    return call(h, QVA_IOCTL_TABLE_SET, entry, sizeof *entry, entry, sizeof *entry);
}

int qvi_walk_table(qvi_handle_s* h, qva_table_entry_s* entry)
{
    if (!entry)
        return missing(h);
    set_check_word(entry);
    return call(h, QVA_IOCTL_TABLE_WALK, entry, sizeof *entry, entry, sizeof *entry);
}

int qvi_inject(qvi_handle_s* h, const void* frame, uint32_t* result)
{
    if (!frame || !result)
        return missing(h);
    if (!h || h->dummy)
        return no_call(h);
    uint64_t in = 14 + uint64_t(qv::load_be32(static_cast<const uint8_t*>(frame) + 8));
    if (in > UINT32_MAX)
        return QVI_ERR_ARGUMENT;
    return call(h, QVA_IOCTL_INJECT, frame, uint32_t(in), result, 4);
}

int qvi_get_conntrack(qvi_handle_s* h, void* buffer, uint32_t size, uint32_t* produced)
{
    if (!buffer)
        return missing(h);
    return call(h, QVA_IOCTL_CONNTRACK, buffer, size, buffer, size, produced);
}

int qvi_get_profile_stats(qvi_handle_s* h, void* buffer)
{
    if (!buffer)
        return missing(h);
    if (!h || h->dummy)
        return no_call(h);
    uint64_t out = 4 + uint64_t(qv::load_be32(buffer));
    if (out > UINT32_MAX)
        return QVI_ERR_ARGUMENT;
    return call(h, QVA_IOCTL_PROFILE_STATS, nullptr, 0, buffer, uint32_t(out));
}

int qvi_set_selftest(qvi_handle_s* h, uint32_t value)
{
    return call(h, QVA_IOCTL_SET_SELFTEST, &value, 4, nullptr, 0);
}

int qvi_get_selftest(qvi_handle_s* h, uint32_t* value)
{
    if (!value)
        return missing(h);
    return call(h, QVA_IOCTL_GET_SELFTEST, nullptr, 0, value, 4);
}

int qvi_get_vstats(qvi_handle_s* h, void* buffer, uint32_t size)
{
    if (!buffer)
        return missing(h);
    return call(h, QVA_IOCTL_GET_VSTATS, buffer, 128, buffer, size);
}

int qvi_event_get(qvi_handle_s* h, void** event)
{
    if (!event)
        return missing(h);
    *event = nullptr;
    if (!h || h->dummy)
        return no_call(h);
    void* buf = malloc(QVI_EVENT_SIZE);
    if (!buf)
        return ENOMEM;
    int rc = call(h, QVA_IOCTL_NVS_GET, nullptr, 0, buf, QVI_EVENT_SIZE);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    *event = buf;
    return 0;
}

int qvi_nvs_rate(qvi_handle_s* h, const void* answer)
{
    if (!answer)
        return missing(h);
    return call(h, QVA_IOCTL_NVS_RATE, answer, QVI_NVS_ANSWER_SIZE, nullptr, 0);
}

} // extern "C"

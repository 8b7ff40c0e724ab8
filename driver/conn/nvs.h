// URL rating: HTTP requests of inspected connections are held while the rater in user space rates
// their URLs; an answer releases them or sends the client a block page (in the user's language) or
// a redirect. Requests nobody answers are released by time limits; with no rater, nothing is held.
#pragma once

#include <cstdint>

#include "common/qva_nvs.h"

struct constate;
struct conntrack_conn;
struct core_dom;
struct core_pkt;
struct qva_ioctl_args;
struct slim;

// Per-connection rating state (owned by the connection's TCP part).
struct nvs_conn_info {
    int32_t dev_id;
    uint32_t req_ack;
    uint32_t req_seq;
    char* uri;
    uint32_t uri_len;
    uint8_t* saved;        // the request payload kept for re-sending (modes with bits 2 and 4)
    uint32_t saved_len;
    char* host;
    uint32_t host_len;
    uint8_t link_hdr[14];  // the request's own link header
    uint32_t link_hdr_len;
    uint8_t* inject_hdrs;  // link headers towards the client
    uint32_t inject_hdrs_len;
    uint64_t req_time_us;
    uint32_t locale;
    uint32_t flags;        // NVS_F_*
    int32_t score;
    char* link;
    uint32_t mode;         // the block mode of the request
};

enum : uint32_t {
    NVS_F_HOST = 1u << 31,
    NVS_F_LANG = 1u << 30,
    NVS_F_METHOD_SHIFT = 28, // bits 28-29: 0 GET, 1 POST, 2 other
    NVS_F_BLOCKED = 1u << 27,
    NVS_F_PENDING = 1u << 26,
    NVS_F_ABSOLUTE = 1u << 25,
};

// Mode bits.
enum : uint32_t {
    NVS_MODE_TX_HOLD = 2,
    NVS_MODE_KEEP_REQUEST = 4,
    NVS_MODE_RX_LIMIT = 8,
    NVS_MODE_NO_RX_HOLD = 0x10,
};

enum : uint32_t {
    NVS_TX_WAIT_MAX_US = 250000,
    NVS_RX_WAIT_MAX_US = 500000,
    NVS_HOLD_MAX_US = 10000000, // any hold ends after this, whatever the mode
    NVS_LISTEN_SEC = 10,        // a rater that fetched within this counts as listening
    NVS_FETCH_WAIT_SEC = 5,
    NVS_URI_SHOWN = 256,        // longer URIs are shown as 128 + "..." + 128
    NVS_HOST_MAX = 255,
    NVS_URI_MAX = 4096,
};

// Plug handlers (plug numbers 1-7).
void nvs_plug_uri(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_http_response(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_http_header(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_http_value(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_post(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_get(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
void nvs_plug_method(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len);
int nvs_jam_hook(slim* s, core_pkt* cp);

// Ioctl 110: the oldest request (waits up to 5 s for one); -10009 none, -10003 when it does not fit
// (the request is gone), -10010 copy fault. Ioctl 111: an answer or a configuration message.
int qva_ioc_get_dev_event(const qva_ioctl_args* a);
int qva_ioc_rate_nvs(const qva_ioctl_args* a);
// The same with the copy direction of the caller's buffer.
int qva_nvs_get_event(void* out, uint32_t out_len, uint32_t dir, uint32_t* produced);
int qva_nvs_rate(core_dom* dom, const void* in, uint32_t in_len, uint32_t dir);

int qva_nvs_init();
void qva_nvs_exit();
int qva_nvs_config_update(struct qvx_config_header* cfg);
void qva_nvs_free(nvs_conn_info* info);

// Locales.
enum { NVS_LOCALES = 10 };
int nvs_match_locale(const char* text, uint32_t len);
int nvs_set_default_locale(const char* name);
const char* nvs_locale_name(uint32_t index);
// Entry k (0 template, 1-5 reason lines, 6 blocked by the administrator, 7 agent, 8 appliance) of
// a locale's string table; null past the end.
const char* nvs_locale_text(uint32_t locale, uint32_t k);
// Score -> the row of its reason line (1-6) and its risk word.
uint32_t nvs_score_row(int32_t score);
const char* nvs_risk_word(int32_t score);

// Builders of the answers to the client: the whole HTTP response into out (room bytes); its length
// or 0 when it does not fit.
uint32_t nvs_fill_template(const nvs_conn_info* info, char* out, uint32_t room);
uint32_t nvs_fill_redirect(const nvs_conn_info* info, char* out, uint32_t room);

// State that tests look at.
uint32_t nvs_queue_length();
// Empties the queue and the map; with listening, a rater counts as having fetched just now.
void nvs_reset_for_tests(bool listening);
extern const char* const NVS_VERSION;

/* Text dumps of the filter module's state records: statistics, connection lists, connection-state
 * summaries, connection counts, the blacklist, the version and the filter variables. Every dump
 * writes through a printer record and returns it, so the same functions print to any sink.
 * The records are the module's (big-endian); the dumps trust their counts, so callers check a
 * record against the size they read before dumping it. */
#ifndef AGENT_COMM_GF_DUMP_H
#define AGENT_COMM_GF_DUMP_H

#include <stdint.h>

#include "common/qva_config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct gf_dump_s {
    /* printf-like: the record itself, a format and its arguments */
    int (*print)(struct gf_dump_s* self, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void* context;
};

/* The agent's printer: each call formatted into 1,024 bytes (a longer text is cut) and appended to
 * the std::string that the context points to. */
int tosprintf(struct gf_dump_s* self, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

enum {
    GF_DUMP_STAT_NAMES = 166,
    GF_DUMP_ALLOCATORS = 11,
    GF_DUMP_STATS_BLOCK = 199, /* u64 values per CPU block */
    GF_DUMP_VARIABLES = 98,    /* ids 0 .. 97 */
};

extern const char* const qva_stat_names[GF_DUMP_STAT_NAMES];
extern const char* const tcp_state_names[15];
extern const char* const udp_state_names[3];
extern const char* const icmp_state_names[2];

struct gf_dump_s* gf_dump_version(struct gf_dump_s* p, const uint32_t version[4]);
/* stats: the 128-byte header, then the CPU blocks. prefix null: every counter. */
struct gf_dump_s* gf_dump_pcpu_stats(struct gf_dump_s* p, const void* stats, const char* prefix);
struct gf_dump_s* gf_dump_memory_stats(struct gf_dump_s* p, const void* stats);
struct gf_dump_s* gf_dump_stats(struct gf_dump_s* p, const void* stats);
/* list: a UDP block, then a TCP block (16-byte header and 56-byte entries each). */
struct gf_dump_s* gf_dump_conn_track_entries(struct gf_dump_s* p, const void* entries, uint32_t count);
struct gf_dump_s* gf_dump_all_conn_track(struct gf_dump_s* p, const void* list);
struct gf_dump_s* dump_conn_info(struct gf_dump_s* p, const void* states, uint32_t count,
                                 const char* const* names, uint32_t names_count);
struct gf_dump_s* gf_dump_conn_states(struct gf_dump_s* p, const void* summary);
/* counts: u32 kind, u32 n, then n pairs of u32 key and u32 count. */
struct gf_dump_s* gf_dump_conn_counts(struct gf_dump_s* p, const void* counts);
struct gf_dump_s* gf_dump_blacklist(struct gf_dump_s* p, const void* blacklist);
/* An age in microseconds as "1d1h1m1.500s" ("now" with the top bit set) into 128 bytes. */
const char* pretty_microsec(uint64_t usec, char buf[128]);

/* Filter variables. */
struct gf_filter_variable_row {
    uint32_t id;
    const char* name; /* enumeration name */
    const char* key;  /* setting key */
};
extern const struct gf_filter_variable_row filter_variables[99];

struct gf_dump_s* gf_dump_filter_variable_list(struct gf_dump_s* p);
/* Whether the variable holds a key (the standby pulse's HMAC key words): its value is never printed. */
int gf_filter_variable_is_secret(uint32_t id);
/* reportUnknown is a flag: non-null prints records without a row as "Unknown Index". A secret
   variable's value is printed as "(secret)". */
struct gf_dump_s* gf_dump_filter_variable(struct gf_dump_s* p, const struct qva_filter_variable_s* var,
                                          const void* reportUnknown);
/* vars: a count, then 98 values for ids 0 .. 97. */
struct gf_dump_s* gf_dump_global_variables(struct gf_dump_s* p, const uint32_t* vars, const void* reportUnknown);
/* The id of an enumeration name or key (exact case); 0xFFFFFFFF for none. */
uint32_t gf_lookup_filter_variable(const char* name);

#ifdef __cplusplus
}
#endif

#endif

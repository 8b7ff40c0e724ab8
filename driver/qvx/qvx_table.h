// Named tables: a module-wide tree of key-value tables reached by paths of names separated by "/"
// from the root table. Keys and path components are at most 32 bytes; each table maps keys to u32
// values, and a key may name a sub-table instead. Tables live from their first use until the engine
// ends; one lock guards every tree and the list of tables. Tables and entries have a module-wide cap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/qvx/qvx_rb.h"

inline constexpr uint32_t QVX_TABLE_KEY = 32;
inline constexpr uint32_t QVX_TABLE_MAX_TABLES = 16384;
inline constexpr uint32_t QVX_TABLE_MAX_ENTRIES = 262144; // plain entries and naming entries

struct qvx_tentry;

struct qvx_table {
    qvx_table* next;     // list of all tables, from the root on
    qvx_tentry* naming;  // the parent's entry that names this table; null for the root
    uint32_t changes;     // entries of this table created or updated
    uint32_t change_time;
    uint32_t sub_changes; // changes in this table and every table below it
    uint32_t sub_time;
    qvx_rbroot root;
};

struct qvx_tentry {
    qvx_rbnode rb;
    uint8_t key[QVX_TABLE_KEY]; // zero-padded
    uint32_t value;
    qvx_table* sub;   // the table this key names; such an entry has no value
    qvx_table* owner;
};

// The root table (tabletop).
qvx_table* qvx_table_top();
// Walks `len` bytes of `path` from `from` (null: the root), creating missing tables. The table
// reached, or null (the path runs into a plain entry, a component is longer than 32 bytes, or the
// cap or memory refused a table); *rest gets the rest of the path after an empty component.
qvx_table* qvx_table_find(qvx_table* from, const char* path, size_t len, const char** rest = nullptr);
// The value of `key` in the table at `path`: 0 when the table cannot be reached, the key is absent
// or names a sub-table.
uint32_t qvx_table_get(const char* path, const char* key);
// Creates or updates key in the table at path: 0, GF_ERR_INVAL (no table, bad key), GF_ERR_OVERFLOW
// (the entry cap) or GF_ERR_NOMEM.
int qvx_table_set(const char* path, const char* key, uint32_t value);
// The same in a given table.
int qvx_table_set_in(qvx_table* t, const uint8_t* key, size_t key_len, uint32_t value);
// Looks key up in table t: true with its value (0 for an entry naming a table).
bool qvx_table_lookup(qvx_table* t, const uint8_t* key, size_t key_len, uint32_t* value);
// The entry after `key` (null: the first) of the table at path, or null.
qvx_tentry* qvx_table_walk(const char* path, const char* key);
// First entry of t, or the entry after e in its table; with its value and key copied out under the lock.
qvx_tentry* qvx_table_first(qvx_table* t, uint32_t* value);
qvx_tentry* qvx_table_next(qvx_tentry* e, uint32_t* value);
// The root's subtree change count: any table changed.
uint32_t qvx_table_changes();
// Engine start and end: the lock and the hooks of the module core; the end frees every table.
void qvx_table_init();
void qvx_table_cleanup();

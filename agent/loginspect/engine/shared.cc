// The engine's containers and validators: hash table, bounded list, sorted store, addresses with
// netmasks, time-of-day ranges, day sets, the POSIX expression test and small file helpers.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/qvacore/Regex.h"
#include "lorix.h"

// ---- hash table ------------------------------------------------------------------------------
namespace {
unsigned next_prime(unsigned n) {
    if (n % 2 == 0) n++;
    for (;; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d <= n / 2; d += 2)
            if (n % d == 0) {
                prime = false;
                break;
            }
        if (prime) return n;
    }
}
void draw_primes(OSHash* h) {
    h->initial_seed = next_prime(static_cast<unsigned>(rand()) % h->rows);
    h->constant = next_prime(static_cast<unsigned>(rand()) % h->rows);
}
unsigned hash_key(const OSHash* h, const char* key) {
    unsigned v = h->initial_seed;
    for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p; p++) v = *p + h->constant * v;
    return v % h->rows;
}
}  // namespace

OSHash* OSHash_Create(void) {
    auto* h = static_cast<OSHash*>(_gf_calloc(1, sizeof(OSHash)));
    if (!h) return nullptr;
    h->rows = next_prime(1024);
    h->table = static_cast<OSHashNode**>(_gf_calloc(h->rows + 1, sizeof(OSHashNode*)));
    if (!h->table) {
        _gf_free(h);
        return nullptr;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    draw_primes(h);
    return h;
}

int OSHash_setSize(OSHash* h, unsigned size) {
    if (size <= h->rows) return 1;
    unsigned rows = next_prime(size);
    auto** t = static_cast<OSHashNode**>(_gf_calloc(rows + 1, sizeof(OSHashNode*)));
    if (!t) return 0;
    // Called before anything is added; entries of the old table are dropped with it.
    for (unsigned i = 0; i <= h->rows; i++)
        for (OSHashNode* n = h->table[i]; n;) {
            OSHashNode* next = n->next;
            _gf_free(n);
            n = next;
        }
    _gf_free(h->table);
    h->table = t;
    h->rows = rows;
    draw_primes(h);
    return 1;
}

int OSHash_Add(OSHash* h, const char* key, void* data) {
    unsigned b = hash_key(h, key);
    for (OSHashNode* n = h->table[b]; n; n = n->next)
        if (strcmp(n->key, key) == 0) return 1;
    auto* n = static_cast<OSHashNode*>(_gf_calloc(1, sizeof(OSHashNode)));
    if (!n) return 0;
    n->key = key;
    n->data = data;
    n->next = h->table[b];
    h->table[b] = n;
    return 2;
}

void* OSHash_Get(const OSHash* h, const char* key) {
    for (OSHashNode* n = h->table[hash_key(h, key)]; n; n = n->next)
        if (strcmp(n->key, key) == 0) return n->data;
    return nullptr;
}

void OSHash_Free(OSHash* h) {
    if (!h) return;
    for (unsigned i = 0; i <= h->rows; i++)
        for (OSHashNode* n = h->table[i]; n;) {
            OSHashNode* next = n->next;
            _gf_free(n);
            n = next;
        }
    _gf_free(h->table);
    _gf_free(h);
}

// ---- list ------------------------------------------------------------------------------------
OSList* OSList_Create(void) { return static_cast<OSList*>(_gf_calloc(1, sizeof(OSList))); }
int OSList_SetMaxSize(OSList* list, int max) {
    if (!list || max < 0) return 0;
    list->max_size = max;
    return 1;
}
int OSList_SetFreeDataPointer(OSList* list, void (*fn)(void*)) {
    if (!list) return 0;
    list->free_data_function = fn;
    return 1;
}

int OSList_IndexByKey(OSList* list, unsigned bits) {
    if (!list || list->key_last || list->first_node || bits > 20) return 0;
    list->key_last = static_cast<OSListNode**>(_gf_calloc(size_t{1} << bits, sizeof(OSListNode*)));
    if (!list->key_last) return 0;
    list->key_mask = (1u << bits) - 1;
    return 1;
}

OSListNode* OSList_LastWithKey(const OSList* list, uint32_t key) {
    return list->key_last ? list->key_last[key & list->key_mask] : nullptr;
}

int OSList_AddData(OSList* list, void* data) {
    return OSList_AddKeyed(list, data, 0, LONG_MIN);
}

int OSList_AddKeyed(OSList* list, void* data, uint32_t key, long order) {
    auto* n = static_cast<OSListNode*>(_gf_calloc(1, sizeof(OSListNode)));
    if (!n) {
        merror(MEM_ERROR, ARGV0);
        return 0;
    }
    n->data = data;
    n->key = key;
    n->order = order;
    if (list->key_last) {
        if (list->last_node && order < list->last_node->order) list->inversions++;
        OSListNode*& head = list->key_last[key & list->key_mask];
        n->prev_key = head;
        if (head) head->next_key = n;
        head = n;
    }
    n->prev = list->last_node;
    if (list->last_node) list->last_node->next = n;
    else list->first_node = n;
    list->last_node = n;
    list->currently_size++;
    if (list->max_size && list->currently_size > list->max_size) OSList_DeleteOldestNode(list);
    return 1;
}

OSListNode* OSList_GetLastNode(OSList* list) {
    list->cur_node = list->last_node;
    return list->cur_node;
}
OSListNode* OSList_GetFirstNode(OSList* list) {
    list->cur_node = list->first_node;
    return list->cur_node;
}
OSListNode* OSList_GetPrevNode(OSList* list) {
    if (!list->cur_node) return nullptr;
    list->cur_node = list->cur_node->prev;
    return list->cur_node;
}

void OSList_DeleteThisNode(OSList* list, OSListNode* node) {
    if (!node) return;
    if (list->key_last) {
        // The neighbours of the node become each other's.
        OSListNode* older = node->prev;
        OSListNode* newer = node->next;
        if (older && node->order < older->order) list->inversions--;
        if (newer && newer->order < node->order) list->inversions--;
        if (older && newer && newer->order < older->order) list->inversions++;
    }
    if (node->prev) node->prev->next = node->next;
    else list->first_node = node->next;
    if (node->next) node->next->prev = node->prev;
    else list->last_node = node->prev;
    if (list->cur_node == node) list->cur_node = node->prev;
    if (list->key_last) {
        if (node->prev_key) node->prev_key->next_key = node->next_key;
        if (node->next_key) node->next_key->prev_key = node->prev_key;
        else list->key_last[node->key & list->key_mask] = node->prev_key;
    }
    list->currently_size--;
    _gf_free(node);
}

void OSList_DeleteOldestNode(OSList* list) {
    OSListNode* n = list->first_node;
    if (!n) {
        merror("%s: No Oldest node to delete", ARGV0);
        return;
    }
    void* data = n->data;
    OSList_DeleteThisNode(list, n);
    if (list->free_data_function && data) list->free_data_function(data);
}

void OSList_Free(OSList* list) {
    if (!list) return;
    for (OSListNode* n = list->first_node; n;) {
        OSListNode* next = n->next;
        _gf_free(n);
        n = next;
    }
    _gf_free(list->key_last);
    _gf_free(list);
}

// ---- store -----------------------------------------------------------------------------------
OSStore* OSStore_Create(void) { return static_cast<OSStore*>(_gf_calloc(1, sizeof(OSStore))); }

int OSStore_Put(OSStore* st, const char* key, void* data) {
    OSStoreNode* at = st->first_node;
    while (at) {
        int c = strcmp(key, at->key);
        if (c == 0) return 1;
        if (c < 0) break;
        at = at->next;
    }
    auto* n = static_cast<OSStoreNode*>(_gf_calloc(1, sizeof(OSStoreNode)));
    if (!n) {
        merror(MEM_ERROR, ARGV0);
        return 0;
    }
    n->key = const_cast<char*>(key);
    n->key_size = strlen(key);
    n->data = data;
    if (at) {
        n->next = at;
        n->prev = at->prev;
        if (at->prev) at->prev->next = n;
        else st->first_node = n;
        at->prev = n;
    } else {
        n->prev = st->last_node;
        if (st->last_node) st->last_node->next = n;
        else st->first_node = n;
        st->last_node = n;
    }
    st->currently_size++;
    return 1;
}

int OSStore_GetPosition(OSStore* st, const char* key) {
    int pos = 1;
    for (OSStoreNode* n = st->first_node; n; n = n->next, pos++) {
        int c = strcmp(key, n->key);
        if (c == 0) return pos;
        if (c < 0) return 0;
    }
    return 0;
}

void* OSStore_Get(OSStore* st, const char* key) {
    for (OSStoreNode* n = st->first_node; n; n = n->next)
        if (strcmp(key, n->key) == 0) return n->data;
    return nullptr;
}

void OSStore_Free(OSStore* st) {
    if (!st) return;
    for (OSStoreNode* n = st->first_node; n;) {
        OSStoreNode* next = n->next;
        _gf_free(n);
        n = next;
    }
    _gf_free(st);
}

// ---- addresses -------------------------------------------------------------------------------
const uint32_t _netmasks[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

static const char* kIpPattern =
    "^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}/?([0-9]{0,2}|[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})$";

static bool convert_ip(const char* s, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, s, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

int OS_IsValidIP(const char* ip_address, os_ip* final_ip) {
    if (!ip_address) return 0;
    if (final_ip) {
        final_ip->ip = _gf_strdup(ip_address);
        if (!final_ip->ip) ErrorExit(MEM_ERROR, ARGV0);
    }
    const char* s = ip_address;
    if (*s == '!') s++;
    if (strcmp(s, "any") != 0 && !OS_PRegex(s, kIpPattern)) return 0;
    const char* slash = strchr(s, '/');
    if (slash) {
        char addr[64];
        size_t n = static_cast<size_t>(slash - s);
        if (n >= sizeof addr) return 0;
        memcpy(addr, s, n);
        addr[n] = 0;
        const char* m = slash + 1;
        uint32_t mask = 0;
        if (strchr(m, '.')) {
            if (strcmp(m, "255.255.255.255") == 0) mask = htonl(_netmasks[32]);
            else if (!convert_ip(m, &mask)) mask = 0;
        } else {
            int bits = atoi(m);
            if (bits > 32) return 0;  // no such prefix: refused, never widened to "any"
            mask = htonl(_netmasks[bits]);
        }
        uint32_t a = 0;
        if (!convert_ip(addr, &a) && strcmp(addr, "0.0.0.0") != 0) return 0;
        if (final_ip) {
            final_ip->ip_address = a & mask;
            final_ip->netmask = mask;
        }
        return 2;
    }
    if (strcmp(s, "any") == 0) {
        if (final_ip) {
            final_ip->ip_address = 0;
            final_ip->netmask = 0;
        }
        return 2;
    }
    uint32_t a = 0;
    if (!convert_ip(s, &a)) return 0;
    if (final_ip) {
        final_ip->ip_address = a;
        final_ip->netmask = htonl(_netmasks[32]);
    }
    return 1;
}

int OS_IPConvert(const char* ip_address, uint32_t* out) { return ip_address && convert_ip(ip_address, out) ? 1 : 0; }

int OS_IPFoundList(const char* ip_address, os_ip** list_of_ips) {
    uint32_t a = 0;
    if (!OS_IPConvert(ip_address, &a)) return 0;
    return OS_IPAddrFoundList(a, list_of_ips);
}

int OS_IPAddrFoundList(uint32_t a, os_ip** list_of_ips) {
    bool negated = false;
    for (os_ip** p = list_of_ips; p && *p; p++) {
        if ((*p)->ip[0] == '!') negated = true;
        if (((*p)->netmask & a) == (*p)->ip_address) return negated ? 0 : 1;
    }
    return negated ? 1 : 0;
}

// ---- time ranges and day sets ---------------------------------------------------------------
// Parses one time at *p into HH:MM; advances *p. False on a malformed time.
static bool parse_time(const char** pp, char out[6]) {
    const char* p = *pp;
    if (*p < '0' || *p > '9') return false;
    int h = *p++ - '0';
    if (*p >= '0' && *p <= '9') h = h * 10 + (*p++ - '0');
    int m = 0;
    if (*p == ':') {
        p++;
        if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
        m = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        if (m > 59) return false;
    }
    const char* q = p;
    while (*q == ' ') q++;
    if (strncasecmp(q, "am", 2) == 0 || strncasecmp(q, "pm", 2) == 0) {
        bool pm = tolower(q[0]) == 'p';
        // 12am is midnight and 12pm noon, as people read a clock.
        if (h > 12) return false;
        if (h == 12) h = 0;
        if (pm) h += 12;
        p = q + 2;
    }
    if (h > 23) return false;
    snprintf(out, 6, "%02d:%02d", h, m);
    *pp = p;
    return true;
}

char* OS_IsValidTime(const char* time_str) {
    if (!time_str) return nullptr;
    const char* p = time_str;
    while (*p == ' ') p++;
    bool neg = false;
    if (*p == '!') {
        neg = true;
        p++;
        while (*p == ' ') p++;
    }
    char a[6], b[6];
    bool ok = parse_time(&p, a);
    if (ok) {
        while (*p == ' ') p++;
        ok = *p == '-';
        if (ok) {
            p++;
            while (*p == ' ') p++;
            ok = parse_time(&p, b);
            while (ok && *p == ' ') p++;
            ok = ok && *p == 0;
        }
    }
    if (!ok) {
        merror("%s(1240): Invalid time format: '%s'.", ARGV0, time_str);
        return nullptr;
    }
    char* r = static_cast<char*>(_gf_calloc(1, 12));
    if (!r) ErrorExit(MEM_ERROR, ARGV0);
    if (strcmp(a, b) > 0) {
        // A range across midnight is the complement of the day part it leaves out; a negated one
        // is therefore the plain day part.
        snprintf(r, 12, "%c%s%s", neg ? '.' : '!', b, a);
    } else {
        snprintf(r, 12, "%c%s%s", neg ? '!' : '.', a, b);
    }
    return r;
}

int OS_IsonTime(const char* time_str, const char* ossec_time) {
    if (!time_str || !ossec_time) return 0;
    bool inside = strncmp(time_str, ossec_time + 1, 5) >= 0 && strncmp(time_str, ossec_time + 6, 5) <= 0;
    return (ossec_time[0] == '!') ? !inside : inside;
}

char* OS_IsValidDay(const char* day_str) {
    if (!day_str) return nullptr;
    static const struct {
        const char* name;
        int days[7];
    } names[] = {
        {"sunday", {1, 0, 0, 0, 0, 0, 0}},   {"sun", {1, 0, 0, 0, 0, 0, 0}},   {"monday", {0, 1, 0, 0, 0, 0, 0}},
        {"mon", {0, 1, 0, 0, 0, 0, 0}},      {"tuesday", {0, 0, 1, 0, 0, 0, 0}}, {"tue", {0, 0, 1, 0, 0, 0, 0}},
        {"wednesday", {0, 0, 0, 1, 0, 0, 0}}, {"wed", {0, 0, 0, 1, 0, 0, 0}},   {"thursday", {0, 0, 0, 0, 1, 0, 0}},
        {"thu", {0, 0, 0, 0, 1, 0, 0}},      {"friday", {0, 0, 0, 0, 0, 1, 0}}, {"fri", {0, 0, 0, 0, 0, 1, 0}},
        {"saturday", {0, 0, 0, 0, 0, 0, 1}}, {"sat", {0, 0, 0, 0, 0, 0, 1}},   {"weekdays", {0, 1, 1, 1, 1, 1, 0}},
        {"weekends", {1, 0, 0, 0, 0, 0, 1}},
    };
    char set[8] = {0};
    const char* p = day_str;
    while (*p == ' ') p++;
    bool neg = false;
    if (*p == '!') {
        neg = true;
        p++;
    }
    bool any = false;
    for (;;) {
        while (*p == ' ' || *p == ',') p++;
        if (!*p) break;
        size_t n = strcspn(p, " ,");
        bool found = false;
        for (const auto& d : names) {
            if (strlen(d.name) == n && strncasecmp(p, d.name, n) == 0) {
                for (int i = 0; i < 7; i++)
                    if (d.days[i]) set[i] = 1;
                found = true;
                break;
            }
        }
        if (!found) {
            any = false;
            break;
        }
        any = true;
        p += n;
    }
    if (!any) {
        merror("%s(1241): Invalid day format: '%s'.", ARGV0, day_str);
        return nullptr;
    }
    char* r = static_cast<char*>(_gf_calloc(1, 9));
    if (!r) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(r, set, 7);
    r[7] = neg ? '!' : 0;
    return r;
}

int OS_IsonDay(int week_day, const char* ossec_day) {
    if (!ossec_day || week_day < 0 || week_day > 6) return 0;
    bool in = ossec_day[week_day] == 1;
    return ossec_day[7] == '!' ? !in : in;
}

int OS_PRegex(const char* str, const char* regex) {
    QvaCore::CRegex re;
    if (!re.Compile(regex, QvaCore::CRegex::IgnoreCase)) {
        merror("%s: Posix Regex compile error (%s).", ARGV0, regex);
        return 0;
    }
    return re.Matches(str ? str : "") ? 1 : 0;
}

// ---- files and hosts -------------------------------------------------------------------------
time_t File_DateofChange(const char* file) {
    struct stat st{};
    if (stat(file, &st) < 0) return -1;
    return st.st_mtime;
}

int IsDir(const char* file) {
    struct stat st{};
    if (stat(file, &st) < 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : -1;
}

char* OS_GetHost(const char* host, unsigned attempts) {
    if (!host) return nullptr;
    for (unsigned i = 0; i <= attempts; i++) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
            freeaddrinfo(res);
            return _gf_strdup(buf);
        }
        if (i < attempts) sleep(i);
    }
    return nullptr;
}

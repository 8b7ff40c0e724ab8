// Event analysis: the event record, the walk of the rule tree, the event history with its
// correlation searches, the first-time-seen store and the ignore list.
#include <cstring>
#include <string>
#include <vector>

#include "lorix.h"

RuleInfo* currently_rule = nullptr;
time_t (*lorix_now)(void) = nullptr;

namespace {

Eventinfo* ev_newest = nullptr;
Eventinfo* ev_oldest = nullptr;
int ev_count = 0;
int ev_max = 0;

OSHash* fts_store = nullptr;
OSList* fts_list = nullptr;
int fts_list_size = 32;
unsigned fts_minsize_for_str = 14;
FILE* fp_list = nullptr;
FILE* fp_ignore = nullptr;

bool both_equal(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }
bool both_differ(const char* a, const char* b) { return a && b && strcmp(a, b) != 0; }

// FNV-1a of srcip, kept in the event (never 0 once taken). Fields are final once decoding is over.
uint32_t srcip_hash(Eventinfo* e) {
    if (!e->srcip_hash) {
        uint32_t h = 2166136261u;
        for (const char* p = e->srcip; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
        e->srcip_hash = h ? h : 1;
    }
    return e->srcip_hash;
}
bool same_srcip(Eventinfo* e, Eventinfo* lf) {
    return e->srcip && lf->srcip && srcip_hash(e) == srcip_hash(lf) && strcmp(e->srcip, lf->srcip) == 0;
}

// The last-events lists written while the current event is analysed. They name earlier events
// that the history may free once this one is done, and only an alert of this event may read them:
// they are emptied when its analysis ends.
std::vector<char**> written_last_events;

// Records the earlier event in the rule's last-events list (contiguous from slot 0).
void note_last_event(RuleInfo* rule, int count, const Eventinfo* e) {
    if (!rule->last_events || count > 10) return;
    if (count == 2) written_last_events.push_back(rule->last_events);
    rule->last_events[count - 2] = e->full_log;
    rule->last_events[count - 1] = nullptr;
}

// Per level (those from 64 up share the last slot): the newest event (seq) that a correlation
// rule has marked with at least that level. A search may stop at a marked event of another
// source; the walk by key is exact over the events newer than every such one.
constexpr unsigned MARK_SLOTS = 64;
uint64_t marked_seq[MARK_SLOTS + 1];
uint64_t event_seq = 0;

void mark(Eventinfo* e, uint16_t lvl) {
    e->matched = lvl;
    for (unsigned i = 0; i <= lvl && i <= MARK_SLOTS; i++)
        if (marked_seq[i] < e->seq) marked_seq[i] = e->seq;
}
// The newest event that may stop a search of this level: 0 when none, ~0 when any may.
uint64_t newest_stop(int level) {
    if (level <= 0) return ~uint64_t{0};
    return marked_seq[static_cast<unsigned>(level) < MARK_SLOTS ? static_cast<unsigned>(level) : MARK_SLOTS];
}

Eventinfo* fired(Eventinfo* lf, RuleInfo* rule, Eventinfo* e) {
    uint16_t lvl = static_cast<uint16_t>(rule->level);
    mark(lf, lvl);
    mark(e, lvl);
    if (ev_newest) mark(ev_newest, lvl);
    return e;
}

// Whether the earlier event e counts for the rule's search from lf.
bool counts(Eventinfo* lf, const RuleInfo* rule, Eventinfo* e) {
    if ((rule->context_opts & SAME_ID) && !both_equal(e->id, lf->id)) return false;
    if ((rule->context_opts & SAME_SRCIP) && !same_srcip(e, lf)) return false;
    if (rule->alert_opts & RULE_CONTEXT_ALL) {
        if ((rule->context_opts & SAME_SRCPORT) && !both_equal(e->srcport, lf->srcport)) return false;
        if ((rule->context_opts & SAME_DSTPORT) && !both_equal(e->dstport, lf->dstport)) return false;
        if ((rule->context_opts & SAME_USER) && !both_equal(e->dstuser, lf->dstuser)) return false;
        if ((rule->context_opts & SAME_LOCATION) && !both_equal(e->hostname, lf->hostname)) return false;
        if ((rule->context_opts & DIFFERENT_URL) && !both_differ(e->url, lf->url)) return false;
    }
    return true;
}

Eventinfo* walk_list(Eventinfo* lf, RuleInfo* rule, OSList* list) {
    int count = 1;
    if (rule->last_events) rule->last_events[0] = nullptr;
    // Newest to oldest, the search stops at the first event out of the timeframe or marked at the
    // rule's level. For a rule on the same source, on a list indexed by source whose times never
    // go back, only that source's events can count: the walk goes from one to the next over its
    // key, as long as they are newer than every marked event (those between are then neither
    // marked nor, the times being in order, out of the timeframe). From an older one on, it goes
    // on over every node.
    OSListNode* from = list->last_node;
    if ((rule->context_opts & SAME_SRCIP) && list->key_last && !list->inversions) {
        if (!lf->srcip) return nullptr;
        const uint64_t stop = newest_stop(rule->level);
        const uint32_t key = srcip_hash(lf);
        OSListNode* n = OSList_LastWithKey(list, key);
        for (; n; n = n->prev_key) {
            auto* e = static_cast<Eventinfo*>(n->data);
            if (e->seq <= stop) break;
            if (lf->time - e->time > rule->timeframe) return nullptr;
            from = n->prev;
            if (n->key != key || !counts(lf, rule, e)) continue;
            count++;
            if (count >= rule->frequency) return fired(lf, rule, e);
            note_last_event(rule, count, e);
        }
        if (!n) return nullptr;
    }
    // This walk is the hot loop of a correlation rule on anything else.
    for (OSListNode* n = from; n; n = n->prev) {
        auto* e = static_cast<Eventinfo*>(n->data);
        if (lf->time - e->time > rule->timeframe) return nullptr;
        if (e->matched >= rule->level) return nullptr;
        if (!counts(lf, rule, e)) continue;
        count++;
        if (count >= rule->frequency) return fired(lf, rule, e);
        note_last_event(rule, count, e);
    }
    return nullptr;
}

// A search that does not fire leaves no earlier event in the rule's list: a rule that shares the
// list may fire for this event without a search of its own.
Eventinfo* no_partial(RuleInfo* rule, Eventinfo* found) {
    if (!found && rule->last_events) rule->last_events[0] = nullptr;
    return found;
}

Eventinfo* search_list(Eventinfo* lf, RuleInfo* rule, OSList* list) {
    return no_partial(rule, walk_list(lf, rule, list));
}

void free_oldest() {
    Eventinfo* e = ev_oldest;
    if (!e) return;
    ev_oldest = e->prev;
    if (ev_oldest) ev_oldest->next = nullptr;
    else ev_newest = nullptr;
    ev_count--;
    Free_Eventinfo(e);
}

FILE* open_or_create(const char* path, const char* mode) {
    FILE* fp = _gf_fopen(path, mode);
    if (!fp) {
        FILE* c = _gf_fopen(path, "a");
        if (c) _gf_fclose(c);
        fp = _gf_fopen(path, mode);
    }
    if (!fp) merror(FOPEN_ERROR, ARGV0, path);
    return fp;
}

std::string ignore_line(const Eventinfo* lf, int mask, int data_mask) {
    auto f = [&](int m, int bit, const char* v) -> std::string { return (m & bit) && v ? v : ""; };
    std::string s = f(mask, FTS_NAME, lf->decoder_info->name);
    s += " " + f(mask, FTS_ID, lf->id);
    s += " " + f(mask, FTS_DSTUSER, lf->dstuser);
    s += " " + f(mask, FTS_SRCIP, lf->srcip);
    s += " " + f(mask, FTS_DSTIP, lf->dstip);
    s += " " + f(data_mask, FTS_DATA, lf->data);
    s += " " + f(data_mask, FTS_SYSTEMNAME, lf->systemname);
    s += " " + f(mask, FTS_LOCATION, lf->location);
    return s.substr(0, 255);
}

}  // namespace

// ---- event record ----------------------------------------------------------------------------
void Zero_Eventinfo(Eventinfo* lf) {
    memset(lf, 0, sizeof *lf);
    lf->decoder_info = &NULL_Decoder;
}

void Free_Eventinfo(Eventinfo* lf) {
    if (!lf) {
        merror("%s: Trying to free NULL event. Inconsistent..", ARGV0);
        return;
    }
    char* owned[] = {lf->full_log, lf->location, lf->srcip,  lf->dstip,  lf->srcport, lf->dstport,
                     lf->protocol, lf->action,   lf->srcuser, lf->dstuser, lf->id,     lf->status,
                     lf->command,  lf->url,      lf->data,   lf->systemname};
    for (char* p : owned) _gf_free(p);
    for (OSListNode* n = lf->list_nodes; n;) {
        OSListNode* next = n->next_of_data;
        OSList_DeleteThisNode(n->list, n);
        n = next;
    }
    _gf_free(lf);
}

// ---- history ---------------------------------------------------------------------------------
void OS_CreateEventList(int maxsize) {
    ev_newest = ev_oldest = nullptr;
    ev_count = 0;
    ev_max = maxsize;
    debug1("%s: OS_CreateEventList completed.", ARGV0);
}

void OS_FreeEventList(void) {
    ev_newest = ev_oldest = nullptr;
    ev_count = 0;
    written_last_events.clear();  // the rules' lists go with the engine
}

Eventinfo* OS_GetLastEvent(void) { return ev_newest; }

void OS_AddEvent(Eventinfo* lf) {
    lf->prev = nullptr;
    lf->next = ev_newest;
    if (ev_newest) ev_newest->prev = lf;
    ev_newest = lf;
    if (!ev_oldest) ev_oldest = lf;
    ev_count++;
    if (ev_count > ev_max)
        for (int i = 0; i < 10 && ev_oldest && ev_oldest != lf; i++) free_oldest();
    // Keep only what the longest timeframe can still look at: every search stops at an older event,
    // so the history stays as long as the rules need rather than filling up to its bound.
    while (ev_oldest && ev_oldest != lf && lf->time - ev_oldest->time > _max_timeframe) free_oldest();
}

int OS_AddToEventList(OSList* list, Eventinfo* lf) {
    // Key 0 for an event without source: a search on the same source never counts it.
    if (!OSList_AddKeyed(list, lf, lf->srcip ? srcip_hash(lf) : 0, lf->time)) return 0;
    // Lists of events have no bound of their own: the node added is the newest, and the event
    // keeps it until it is freed.
    OSListNode* n = list->last_node;
    n->list = list;
    n->next_of_data = lf->list_nodes;
    lf->list_nodes = n;
    return 1;
}

Eventinfo* Search_LastSids(Eventinfo* lf, RuleInfo* rule) {
    if (!rule->sid_search) {
        merror("%s: No sid search!! XXX", ARGV0);
        return nullptr;
    }
    return search_list(lf, rule, rule->sid_search);
}

Eventinfo* Search_LastGroups(Eventinfo* lf, RuleInfo* rule) {
    if (!rule->group_search) {
        merror("%s: No group search!! XXX", ARGV0);
        return nullptr;
    }
    return search_list(lf, rule, rule->group_search);
}

namespace {
Eventinfo* walk_history(Eventinfo* lf, RuleInfo* rule) {
    int count = 1;
    if (rule->last_events) rule->last_events[0] = nullptr;
    for (Eventinfo* e = ev_newest; e; e = e->next) {
        if (lf->time - e->time > rule->timeframe) return nullptr;
        if (e->matched >= rule->level) return nullptr;
        if (e->decoder_info->type != lf->decoder_info->type) continue;
        if (rule->if_matched_regex && !OSRegex_Execute(e->log, rule->if_matched_regex)) continue;
        if ((rule->context_opts & SAME_USER) && !both_equal(e->dstuser, lf->dstuser)) continue;
        if ((rule->context_opts & SAME_ID) && !both_equal(e->id, lf->id)) continue;
        if ((rule->context_opts & SAME_SRCIP) && !same_srcip(e, lf)) continue;
        if ((rule->context_opts & DIFFERENT_URL) && !both_differ(e->url, lf->url)) continue;
        count++;
        if (count >= rule->frequency) return fired(lf, rule, e);
        note_last_event(rule, count, e);
    }
    return nullptr;
}
}  // namespace

Eventinfo* Search_LastEvents(Eventinfo* lf, RuleInfo* rule) { return no_partial(rule, walk_history(lf, rule)); }

// ---- first-time-seen store and ignore list --------------------------------------------------
int FTS_Init(void) {
    fts_list = OSList_Create();
    fts_store = OSHash_Create();
    if (!fts_list || !fts_store) {
        merror("%s(1290): Unable to create a new list (gf_calloc).", ARGV0);
        return 0;
    }
    if (!OSHash_setSize(fts_store, 2048)) {
        merror("%s(1292): Error setting error size.", ARGV0);
        return 0;
    }
    fts_list_size = getDefine_Int("analysisd", "fts_list_size", 12, 512);
    fts_minsize_for_str = static_cast<unsigned>(getDefine_Int("analysisd", "fts_min_size_for_str", 6, 128));
    OSList_SetMaxSize(fts_list, fts_list_size);
    OSList_SetFreeDataPointer(fts_list, _gf_free);  // recent keys are copies of their own

    FILE* in = open_or_create(lorix_fts_queue, "r");
    if (!in) return 0;
    char line[257];
    while (fgets(line, 256, in)) {
        if (char* nl = strchr(line, '\n')) *nl = 0;
        char* key = _gf_strdup(line);
        if (!key || !OSHash_Add(fts_store, key, key)) {
            merror("%s(1291): Error adding nodes to list.", ARGV0);
            _gf_fclose(in);
            return 0;
        }
    }
    _gf_fclose(in);
    fp_list = _gf_fopen(lorix_fts_queue, "a");
    if (!fp_list) merror(FOPEN_ERROR, ARGV0, lorix_fts_queue);
    fp_ignore = open_or_create(lorix_ig_queue, "a+");
    debug1("%s: FTSInit completed.", ARGV0);
    return 1;
}

void FTS_End(void) {
    currently_rule = nullptr;
    fts_store = nullptr;
    fts_list = nullptr;
    fp_list = nullptr;
    fp_ignore = nullptr;
}

int FTS(Eventinfo* lf) {
    int m = lf->decoder_info->fts;
    auto f = [&](int bit, const char* v) -> const char* { return (m & bit) && v ? v : ""; };
    char buf[1024];
    snprintf(buf, sizeof buf, "%s %s %s %s %s %s %s %s %s", lf->decoder_info->name ? lf->decoder_info->name : "",
             f(FTS_ID, lf->id), f(FTS_DSTUSER, lf->dstuser), f(FTS_SRCUSER, lf->srcuser), f(FTS_SRCIP, lf->srcip),
             f(FTS_DSTIP, lf->dstip), f(FTS_DATA, lf->data), f(FTS_SYSTEMNAME, lf->systemname),
             f(FTS_LOCATION, lf->location));
    // One key per line in the queue file.
    for (char* p = buf; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
    buf[255] = 0;
    if (!fts_store || OSHash_Get(fts_store, buf)) return 0;
    if (lf->decoder_info->type == IDS && fts_list) {
        int close = 0;
        for (OSListNode* n = OSList_GetLastNode(fts_list); n; n = OSList_GetPrevNode(fts_list))
            if (OS_StrHowClosedMatch(static_cast<char*>(n->data), buf) > fts_minsize_for_str) close++;
        if (close > 2) {
            buf[fts_minsize_for_str] = 0;
            if (OSHash_Get(fts_store, buf)) return 0;
        }
        char* recent = _gf_strdup(buf);
        if (recent) OSList_AddData(fts_list, recent);
    }
    char* key = _gf_strdup(buf);
    if (!key) ErrorExit(MEM_ERROR, ARGV0);
    if (OSHash_Add(fts_store, key, key) == 2 && fp_list) {
        fprintf(fp_list, "%s\n", buf);
        fflush(fp_list);
    }
    return 1;
}

void AddtoIGnore(Eventinfo* lf) {
    if (!fp_ignore || !lf->generated_rule) return;
    std::string line = ignore_line(lf, lf->generated_rule->ignore, lf->generated_rule->ignore);
    fseek(fp_ignore, 0, SEEK_END);
    fprintf(fp_ignore, "%s\n", line.c_str());
    fflush(fp_ignore);
}

int IGnore(Eventinfo* lf) {
    if (!fp_ignore || !lf->generated_rule) return 0;
    std::string want = ignore_line(lf, lf->generated_rule->ckignore, lf->generated_rule->ignore);
    fseek(fp_ignore, 0, SEEK_SET);
    char line[258];
    while (fgets(line, 257, fp_ignore)) {
        if (char* nl = strchr(line, '\n')) *nl = 0;
        if (want == line) return 1;
    }
    return 0;
}

// ---- analysis --------------------------------------------------------------------------------
namespace {
// Child sets of up to 64 * 64 children are kept on the stack; a longer slot is walked child by child.
constexpr int kMaxChildWords = 64;
void take_log_bits(Eventinfo* lf) {
    if (lf->log_bits_set) return;
    OS_TextBits(lf->log, lf->size, lf->log_bits);
    lf->log_bits_set = true;
}
// False when the child's words or regex cannot match log: its rule then returns null at once.
bool may_reach(Eventinfo* lf, const uint64_t need[2]) {
    if (!(need[0] | need[1])) return true;
    take_log_bits(lf);
    return (need[0] & ~lf->log_bits[0]) == 0 && (need[1] & ~lf->log_bits[1]) == 0;
}
}  // namespace

RuleInfo* OS_CheckIfRuleMatch(Eventinfo* lf, RuleNode* curr_node) {
    RuleInfo* r = curr_node->ruleinfo;
    if (!r) {
        merror("%s: Inconsistent state. currently rule NULL", ARGV0);
        return nullptr;
    }
    auto m = [](OSMatch* pat, const char* v) { return v && OSMatch_Execute(v, strlen(v), pat); };
    if (r->decoded_as && lf->decoder_info->id != r->decoded_as) return nullptr;
    if (r->program_name && !m(r->program_name, lf->program_name)) return nullptr;
    if (r->id && !m(r->id, lf->id)) return nullptr;
    if (r->match || r->regex) {
        // The bytes of log, taken once per event, turn away most word and regex rules unread.
        take_log_bits(lf);
        if (r->match && (!OSMatch_MayMatch(r->match, lf->log_bits) || !OSMatch_Execute(lf->log, lf->size, r->match)))
            return nullptr;
        if (r->regex && (!OSRegex_MayMatch(r->regex, lf->log_bits) || !OSRegex_Execute(lf->log, r->regex)))
            return nullptr;
    }
    if (r->action && !both_equal(lf->action, r->action)) return nullptr;
    if (r->url && !m(r->url, lf->url)) return nullptr;
    if (r->alert_opts & RULE_PACKET) {
        if (r->srcip) {
            // Converted once per event: many rules may hold source-address lists.
            if (!lf->srcip_state) lf->srcip_state = OS_IPConvert(lf->srcip, &lf->srcip_addr) ? 1 : 2;
            if (lf->srcip_state != 1 || !OS_IPAddrFoundList(lf->srcip_addr, r->srcip)) return nullptr;
        }
        if (r->dstip && (!lf->dstip || !OS_IPFoundList(lf->dstip, r->dstip))) return nullptr;
        if (r->srcport && !m(r->srcport, lf->srcport)) return nullptr;
        if (r->dstport && !m(r->dstport, lf->dstport)) return nullptr;
    }
    if (r->alert_opts & RULE_EXTRA) {
        if (r->user && !m(r->user, lf->dstuser ? lf->dstuser : lf->srcuser)) return nullptr;
        if (r->maxsize && lf->size < static_cast<uint64_t>(r->maxsize)) return nullptr;
        if (r->day_time && !OS_IsonTime(lf->hour, r->day_time)) return nullptr;
        if (r->week_day && !OS_IsonDay(__crt_wday, r->week_day)) return nullptr;
        if (r->extra_data && !m(r->extra_data, lf->data)) return nullptr;
        if (r->hostname && !m(r->hostname, lf->location) && !m(r->hostname, lf->hostname)) return nullptr;
        if (r->status && !m(r->status, lf->status)) return nullptr;
    }
    if (r->alert_opts & RULE_FTS) {
        if (!lf->decoder_info->fts || !FTS(lf)) return nullptr;
    }
    if (r->context && r->event_search && !r->event_search(lf, r)) return nullptr;
    if (curr_node->by_decoder) {
        int id = lf->decoder_info->id;
        const RuleChildList& slot =
            curr_node->by_decoder[id > curr_node->by_decoder_max ? curr_node->by_decoder_max + 1 : id];
        if (slot.words && slot.words <= kMaxChildWords) {
            // The children whose bytes log holds, from the sets of those that need each byte.
            take_log_bits(lf);
            uint64_t may[kMaxChildWords];
            for (int w = 0; w < slot.words; w++) may[w] = ~uint64_t{0};
            if (slot.count % 64) may[slot.words - 1] = (uint64_t{1} << (slot.count % 64)) - 1;
            for (int k = 0; k < slot.n_bits; k++) {
                unsigned b = slot.bits[k];
                if ((lf->log_bits[b >> 6] >> (b & 63)) & 1) continue;
                const uint64_t* set = slot.needs + static_cast<size_t>(k) * static_cast<size_t>(slot.words);
                for (int w = 0; w < slot.words; w++) may[w] &= ~set[w];
            }
            for (int w = 0; w < slot.words; w++) {
                for (uint64_t m = may[w]; m; m &= m - 1) {
                    const RuleChild& c = slot.children[w * 64 + __builtin_ctzll(m)];
                    RuleInfo* hit = OS_CheckIfRuleMatch(lf, c.node);
                    if (hit) return hit;
                }
            }
        } else {
            // No child needs a byte, or more children than the sets are kept for.
            for (const RuleChild* list = slot.children; list->node; list++) {
                if (slot.words && !may_reach(lf, list->need)) continue;
                RuleInfo* hit = OS_CheckIfRuleMatch(lf, list->node);
                if (hit) return hit;
            }
        }
    } else {
        for (RuleNode* c = curr_node->child; c; c = c->next) {
            if (!may_reach(lf, c->log_need)) continue;
            RuleInfo* hit = OS_CheckIfRuleMatch(lf, c);
            if (hit) return hit;
        }
    }
    if (r->alert_opts & RULE_NO_ALERT) return nullptr;
    r->firedtimes++;
    return r;
}

void OS_ProcessEvent(char* msg, size_t) {
    auto* lf = static_cast<Eventinfo*>(_gf_calloc(1, sizeof(Eventinfo)));
    if (!lf) ErrorExit(MEM_ERROR, ARGV0);
    c_time = lorix_now ? lorix_now() : time(nullptr);
    Zero_Eventinfo(lf);
    lf->seq = ++event_seq;
    if (OS_CleanMSG(msg, lf) < 0) {
        merror("%s(1222): Invalid msg: %s", ARGV0, msg);
        Free_Eventinfo(lf);
        return;
    }
    currently_rule = nullptr;
    // Host-information messages (the nmap reader's) go to the host-information decoder; this
    // engine keeps no host-information store, so they are then decoded like any other line
    // rather than dropped.
    if (msg[0] == '3' && DecodeHostinfo(lf)) {
        lf->size = strlen(lf->log);
    } else {
        lf->size = strlen(lf->log);
        DecodeEvent(lf);
    }
    if (lf->decoder_info->type == FIREWALL && getDefine_Int("analysisd", "log_fw", 0, 1)) {
        if (!FW_Log(lf)) {
            Free_Eventinfo(lf);
            return;
        }
    }
    RuleNode* node = OS_GetFirstRule();
    if (!node) ErrorExit("%s: Rules in an inconsistent state. Exiting.", ARGV0);
    RuleInfo* match = nullptr;
    if (lf->decoder_info->type == LORIX_ALERT) {
        match = lf->generated_rule;
        lf->generated_rule = nullptr;
    } else {
        for (; node; node = node->next) {
            if (node->ruleinfo->category != lf->decoder_info->type) continue;
            if ((match = OS_CheckIfRuleMatch(lf, node))) break;
        }
    }
    if (match) {
        currently_rule = match;
        bool alert = match->level != 0;
        if (alert && match->ignore_time) {
            if (match->time_ignored == 0) {
                match->time_ignored = lf->time;
            } else if (lf->time - match->time_ignored < match->ignore_time) {
                alert = false;
            } else {
                // A new silent period starts with this alert.
                match->time_ignored = lf->time;
            }
        }
        if (alert) {
            lf->generated_rule = match;
            if (match->ckignore && IGnore(lf)) {
                lf->generated_rule = nullptr;
            } else {
                if (match->ignore) AddtoIGnore(lf);
                if (match->alert_opts & RULE_LOG) OS_Log(lf);
                // The event enters its rule's own list and the list of each of its groups: a rule
                // named by if_matched_sid may also be in a group that another rule watches.
                if (match->sid_prev_matched && !OS_AddToEventList(match->sid_prev_matched, lf))
                    merror("%s: Unable to add data to sig list.", ARGV0);
                for (int i = 0; i < match->group_prev_matched_sz; i++)
                    if (!OS_AddToEventList(match->group_prev_matched[i], lf))
                        merror("%s: Unable to add data to grp list.", ARGV0);
                OS_AddEvent(lf);
            }
        }
    }
    if (Config.logall) OS_Store(lf);
    for (char** last : written_last_events) last[0] = nullptr;
    written_last_events.clear();
    if (!lf->generated_rule) Free_Eventinfo(lf);
}

// The rule reader and the rule tree: top-level rules by category, children under the parents
// named by id, level, group or category; siblings in descending level order.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lorix.h"

OSHash* Config_g_rules_hash = nullptr;
int _max_freq = 0;
int _max_timeframe = 0;
static RuleNode* rulenode = nullptr;
// Every rule read, in the order of its first text; an overwrite changes the rule in place. The
// tree is built from them once the files are read.
static std::vector<RuleInfo*> rules_read;

bool lorix_index_events = true;

namespace {

char* dup_s(const std::string& s) {
    char* p = _gf_strdup(s.c_str());
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    return p;
}

// A list of earlier events for correlation searches, indexed by source.
OSList* new_event_list() {
    OSList* list = OSList_Create();
    if (!list || (lorix_index_events && !OSList_IndexByKey(list, EVENT_KEY_BITS))) ErrorExit(MEM_ERROR, ARGV0);
    return list;
}

RuleInfo* zerorulemember(int id, int level, int maxsize, int frequency, int timeframe, int noalert, int ignore_time,
                         int overwrite) {
    auto* r = static_cast<RuleInfo*>(_gf_calloc(1, sizeof(RuleInfo)));
    if (!r) ErrorExit(MEM_ERROR, ARGV0);
    r->sigid = id;
    r->level = level;
    r->maxsize = maxsize;
    r->frequency = frequency;
    r->timeframe = timeframe;
    r->ignore_time = ignore_time;
    if (noalert) r->alert_opts |= RULE_NO_ALERT;
    if (Config.mailbylevel <= level) r->alert_opts |= RULE_EMAIL;
    if (Config.logbylevel <= level) r->alert_opts |= RULE_LOG;
    if (overwrite) r->alert_opts |= RULE_OVERWRITE;
    r->category = SYSLOG;
    return r;
}

// Real level of a rule while the files are read (stored x100, level 0 as 9,900).
int real_level(const RuleInfo* r) {
    if (r->level == 9900) return 0;
    return r->level > 99 ? r->level / 100 : r->level;
}

RuleNode* new_node(RuleInfo* r) {
    auto* n = static_cast<RuleNode*>(_gf_calloc(1, sizeof(RuleNode)));
    if (!n) ErrorExit(MEM_ERROR, ARGV0);
    n->ruleinfo = r;
    return n;
}

// A new rule goes after every sibling whose level is at least its own.
void insert_sorted(RuleNode** head, RuleInfo* r) {
    RuleNode* n = new_node(r);
    RuleNode** at = head;
    while (*at && (*at)->ruleinfo->level >= r->level) at = &(*at)->next;
    n->next = *at;
    *at = n;
}

void collect(RuleNode* node, std::vector<RuleNode*>& out) {
    for (; node; node = node->next) {
        out.push_back(node);
        collect(node->child, out);
    }
}

std::vector<RuleNode*> all_nodes() {
    std::vector<RuleNode*> out;
    collect(rulenode, out);
    return out;
}

// Every rule of the tree once (a rule placed under several parents has a node under each), in
// the order of the walk.
std::vector<RuleInfo*> tree_rules() {
    std::vector<RuleInfo*> out;
    std::unordered_set<RuleInfo*> seen;
    for (RuleNode* n : all_nodes())
        if (seen.insert(n->ruleinfo).second) out.push_back(n->ruleinfo);
    return out;
}

void attach(RuleNode* parent, RuleInfo* child) {
    insert_sorted(&parent->child, child);
    child->category = parent->ruleinfo->category;
    size_t n = 0;
    while (child->parents && child->parents[n]) n++;
    void* p = _gf_realloc(child->parents, sizeof(RuleInfo*) * (n + 2));
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    child->parents = static_cast<RuleInfo**>(p);
    child->parents[n] = parent->ruleinfo;
    child->parents[n + 1] = nullptr;
}

bool is_int(const char* s) { return s && s[0] && OS_StrIsNum(s); }

OSMatch* compile_match(const std::string& pattern, int sigid) {
    auto* m = static_cast<OSMatch*>(_gf_calloc(1, sizeof(OSMatch)));
    if (!m) ErrorExit(MEM_ERROR, ARGV0);
    if (!OSMatch_Compile(pattern.c_str(), m, 0)) {
        merror(REGEX_COMPILE, ARGV0, pattern.c_str(), m->error);
        (void)sigid;
        return nullptr;
    }
    return m;
}

OSRegex* compile_regex(const std::string& pattern) {
    auto* r = static_cast<OSRegex*>(_gf_calloc(1, sizeof(OSRegex)));
    if (!r) ErrorExit(MEM_ERROR, ARGV0);
    if (!OSRegex_Compile(pattern.c_str(), r, 0)) {
        merror(REGEX_COMPILE, ARGV0, pattern.c_str(), r->error);
        return nullptr;
    }
    return r;
}

// Repeated pattern elements are alternatives of one pattern.
void add_alt(std::string& s, const char* v) {
    if (!s.empty()) s += '|';
    s += v;
}

bool append_ip(os_ip**& list, const char* text) {
    auto* ip = static_cast<os_ip*>(_gf_calloc(1, sizeof(os_ip)));
    if (!ip) ErrorExit(MEM_ERROR, ARGV0);
    if (!OS_IsValidIP(text, ip)) {
        merror(INVALID_IP, ARGV0, text);
        return false;
    }
    size_t n = 0;
    while (list && list[n]) n++;
    void* p = _gf_realloc(list, sizeof(os_ip*) * (n + 2));
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    list = static_cast<os_ip**>(p);
    list[n] = ip;
    list[n + 1] = nullptr;
    return true;
}

int ignore_bits(const char* v) {
    int bits = 0;
    if (strstr(v, "user")) bits |= FTS_DSTUSER;
    if (strstr(v, "srcip")) bits |= FTS_SRCIP;
    if (strstr(v, "dstip")) bits |= FTS_DSTIP;
    if (strstr(v, "id")) bits |= FTS_ID;
    if (strstr(v, "location")) bits |= FTS_LOCATION;
    if (strstr(v, "data")) bits |= FTS_DATA;
    if (strstr(v, "name")) bits |= FTS_NAME;
    return bits;
}

struct PendingText {
    std::string regex, match, srcport, dstport, user, url, id, status, hostname, program_name, extra_data,
        if_matched_regex, if_matched_group;
};

// Reads the elements of one rule into r. False after reporting an error.
bool read_rule_elements(xml_node** elems, RuleInfo* r, PendingText& t) {
    for (xml_node** e = elems; e && *e; e++) {
        const xml_node* n = *e;
        if (!n->element) {
            merror(XML_INVATTR, ARGV0);
            return false;
        }
        // Flag elements stand alone ("<same_source_ip />"); every other element needs a value.
        static const char* const kFlags[] = {"same_source_ip", "same_src_port", "same_dst_port", "same_user",
                                             "same_location", "not_same_source_ip", "not_same_user",
                                             "not_same_agent", "same_id", "not_same_id", "different_url", "if_fts"};
        bool flag = false;
        for (const char* f : kFlags) flag = flag || strcasecmp(f, n->element) == 0;
        if (!n->content && !flag) {
            merror(XML_VALUENULL, ARGV0, n->element);
            return false;
        }
        const char* el = n->element;
        const char* c = n->content ? n->content : "";
        auto is = [&](const char* name) { return strcasecmp(el, name) == 0; };
        if (is("regex")) add_alt(t.regex, c);
        else if (is("match")) add_alt(t.match, c);
        else if (is("decoded_as")) {
            int id = getDecoderfromlist(c);
            if (!id) {
                merror("%s: Invalid decoder name: '%s'.", ARGV0, c);
                return false;
            }
            r->decoded_as = static_cast<uint16_t>(id);
            if (const char* parent = OS_DecoderNameShadowedBy(c))
                merror("%s: Rule '%d': decoded_as '%s' names a child of decoder '%s' that decodes under its "
                       "parent's name (no use_own_name); the rule can never match.",
                       ARGV0, r->sigid, c, parent);
        } else if (is("info")) r->info = dup_s(std::string(r->info ? r->info : "") + c);
        else if (is("cve")) r->cve = dup_s(std::string(r->cve ? r->cve : "") + c);
        else if (is("time")) {
            r->day_time = OS_IsValidTime(c);
            if (!r->day_time) {
                merror("%s(1274): Invalid configuration. Element '%s': %s.", ARGV0, el, c);
                return false;
            }
            r->alert_opts |= RULE_EXTRA;
        } else if (is("weekday")) {
            r->week_day = OS_IsValidDay(c);
            if (!r->week_day) {
                merror("%s(1274): Invalid configuration. Element '%s': %s.", ARGV0, el, c);
                return false;
            }
            r->alert_opts |= RULE_EXTRA;
        } else if (is("group")) r->group = dup_s(std::string(r->group ? r->group : "") + c);
        else if (is("description")) r->comment = dup_s(std::string(r->comment ? r->comment : "") + c);
        else if (is("srcip") || is("dstip")) {
            if (!append_ip(is("srcip") ? r->srcip : r->dstip, c)) return false;
            r->alert_opts |= RULE_PACKET;
        } else if (is("srcport")) {
            add_alt(t.srcport, c);
            r->alert_opts |= RULE_PACKET;
        } else if (is("dstport")) {
            add_alt(t.dstport, c);
            r->alert_opts |= RULE_PACKET;
        } else if (is("user")) {
            add_alt(t.user, c);
            r->alert_opts |= RULE_EXTRA;
        } else if (is("status")) {
            add_alt(t.status, c);
            r->alert_opts |= RULE_EXTRA;
        } else if (is("hostname")) {
            add_alt(t.hostname, c);
            r->alert_opts |= RULE_EXTRA;
        } else if (is("extra_data")) {
            add_alt(t.extra_data, c);
            r->alert_opts |= RULE_EXTRA;
        } else if (is("program_name")) add_alt(t.program_name, c);
        else if (is("id")) add_alt(t.id, c);
        else if (is("url")) add_alt(t.url, c);
        else if (is("action")) r->action = dup_s(c);
        else if (is("category")) {
            static const struct {
                const char* n;
                uint8_t v;
            } cats[] = {{"firewall", FIREWALL}, {"ids", IDS},       {"syslog", SYSLOG}, {"web-log", APACHE},
                        {"squid", SQUID},       {"windows", WINDOWS}, {"lorix", LORIX_RL}};
            bool found = false;
            for (const auto& k : cats)
                if (strcmp(k.n, c) == 0) {
                    r->category = k.v;
                    found = true;
                }
            if (!found) {
                merror("%s(1273): Invalid category '%s' chosen.", ARGV0, c);
                return false;
            }
        } else if (is("if_sid")) r->if_sid = dup_s(c);
        else if (is("if_level")) r->if_level = dup_s(c);
        else if (is("if_group")) r->if_group = dup_s(c);
        else if (is("if_matched_regex")) {
            r->context = 1;
            add_alt(t.if_matched_regex, c);
        } else if (is("if_matched_group")) {
            r->context = 1;
            add_alt(t.if_matched_group, c);
        } else if (is("if_matched_sid")) {
            r->context = 1;
            if (!is_int(c)) {
                merror("%s: Invalid option '%s' for rule '%d'.", ARGV0, el, r->sigid);
                return false;
            }
            r->if_matched_sid = atoi(c);
        } else if (is("same_source_ip")) r->context_opts |= SAME_SRCIP;
        else if (is("same_src_port")) {
            r->context_opts |= SAME_SRCPORT;
            r->alert_opts |= RULE_CONTEXT_ALL;
        } else if (is("same_dst_port")) {
            r->context_opts |= SAME_DSTPORT;
            r->alert_opts |= RULE_CONTEXT_ALL;
        } else if (is("same_user")) {
            r->context_opts |= SAME_USER;
            r->alert_opts |= RULE_CONTEXT_ALL;
        } else if (is("same_location")) {
            r->context_opts |= SAME_LOCATION;
            r->alert_opts |= RULE_CONTEXT_ALL;
        } else if (is("not_same_source_ip")) r->context_opts &= ~SAME_SRCIP;
        else if (is("not_same_user")) r->context_opts &= ~SAME_USER;
        else if (is("not_same_agent")) r->context_opts &= ~SAME_LOCATION;
        else if (strcmp(el, "same_id") == 0) r->context_opts |= SAME_ID;
        else if (strcmp(el, "not_same_id") == 0) r->context_opts &= ~SAME_ID;
        else if (strcmp(el, "different_url") == 0) {
            r->context_opts |= DIFFERENT_URL;
            r->alert_opts |= RULE_CONTEXT_ALL;
        } else if (is("if_fts")) r->alert_opts |= RULE_FTS;
        else if (is("options")) {
            if (strcmp(c, "alert_by_email") == 0) r->alert_opts |= RULE_EMAIL;
            else if (strcmp(c, "no_email_alert") == 0) r->alert_opts &= ~RULE_EMAIL;
            else if (strcmp(c, "log_alert") == 0) r->alert_opts |= RULE_LOG;
            else if (strcmp(c, "no_log") == 0) r->alert_opts &= ~RULE_LOG;
            else {
                merror("%s(1235): Invalid value for element '%s': %s.", ARGV0, el, c);
                return false;
            }
        } else if (is("ignore") || is("check_if_ignored")) {
            bool check = is("check_if_ignored");
            int bits = ignore_bits(c);
            if (!bits) {
                merror(check ? "%s: Wrong check_if_ignored option: '%s'" : "%s: Wrong ignore option: '%s'", ARGV0, c);
                return false;
            }
            if (check) {
                if (bits & FTS_DATA) {
                    r->ignore |= FTS_DATA;
                    bits &= ~FTS_DATA;
                }
                r->ckignore |= bits;
            } else {
                r->ignore |= bits;
            }
        } else {
            merror("%s: Invalid option '%s' for rule '%d'.", ARGV0, el, r->sigid);
            return false;
        }
    }
    return true;
}

bool compile_rule(RuleInfo* r, const PendingText& t) {
    struct {
        const std::string& text;
        OSMatch** slot;
    } matchers[] = {{t.match, &r->match},       {t.srcport, &r->srcport},   {t.dstport, &r->dstport},
                    {t.user, &r->user},         {t.url, &r->url},           {t.id, &r->id},
                    {t.status, &r->status},     {t.hostname, &r->hostname}, {t.program_name, &r->program_name},
                    {t.extra_data, &r->extra_data}, {t.if_matched_group, &r->if_matched_group}};
    for (auto& m : matchers) {
        if (m.text.empty()) continue;
        *m.slot = compile_match(m.text, r->sigid);
        if (!*m.slot) return false;
    }
    if (!t.regex.empty() && !(r->regex = compile_regex(t.regex))) return false;
    if (!t.if_matched_regex.empty() && !(r->if_matched_regex = compile_regex(t.if_matched_regex))) return false;
    return true;
}

int read_rule(const OS_XML* xml, const xml_node* rnode, const char* group_name) {
    if (!rnode->attributes || !rnode->attributes[0]) {
        merror("%s: Invalid rule '%d'. You must specify an ID and a level at least.", ARGV0, 0);
        return -1;
    }
    int id = -1, level = -1, maxsize = 0, frequency = 0, accuracy = 1, noalert = 0, ignore_time = 0, overwrite = 0;
    int timeframe = getDefine_Int("analysisd", "default_timeframe", 60, 3600);
    for (int a = 0; rnode->attributes[a]; a++) {
        const char* an = rnode->attributes[a];
        const char* av = rnode->values[a];
        if (strcasecmp(an, "noalert") == 0) {
            noalert = 1;
            continue;
        }
        if (!av || !av[0]) {
            merror("rules_op: Attribute \"%s\" without value.", an);
            merror("%s: Invalid attribute for rule.", ARGV0);
            return -1;
        }
        struct {
            const char* name;
            int* slot;
            const char* msg;
        } ints[] = {{"id", &id, "rules_op: Invalid rule id: %s. Must be integer"},
                    {"level", &level, "rules_op: Invalid level: %s. Must be integer"},
                    {"maxsize", &maxsize, "rules_op: Invalid maxsize: %s. Must be integer"},
                    {"timeframe", &timeframe, "rules_op: Invalid timeframe: %s. Must be integer"},
                    {"frequency", &frequency, "rules_op: Invalid frequency: %s. Must be integer"},
                    {"accuracy", &accuracy, "rules_op: Invalid accuracy: %s. Must be integer"},
                    {"ignore", &ignore_time, "rules_op: Invalid ignore_time: %s. Must be integer"}};
        bool handled = false;
        for (auto& i : ints) {
            if (strcasecmp(an, i.name) != 0) continue;
            handled = true;
            if (!is_int(av) || strlen(av) > 9) {
                merror(i.msg, av);
                merror("%s: Invalid attribute for rule.", ARGV0);
                return -1;
            }
            *i.slot = atoi(av);
        }
        if (handled) continue;
        if (strcasecmp(an, "overwrite") == 0) {
            if (strcmp(av, "yes") == 0) overwrite = 1;
            else if (strcmp(av, "no") != 0) {
                merror("rules_op: Invalid overwrite: %s. Can only by 'yes' or 'no'.", av);
                merror("%s: Invalid attribute for rule.", ARGV0);
                return -1;
            }
            continue;
        }
        merror("rules_op: Invalid attribute \"%s\". Only id, level, maxsize, accuracy, noalert and timeframe are allowed.",
               an);
        merror("%s: Invalid attribute for rule.", ARGV0);
        return -1;
    }
    if (id < 0 || level < 0) {
        merror("%s: No rule id or level specified for rule '%d'.", ARGV0, id);
        return -1;
    }
    if (level == 0) level = 99;
    if (accuracy) level *= 100;
    RuleInfo* r = zerorulemember(id, level, maxsize, frequency, timeframe, noalert, ignore_time, overwrite);
    if (maxsize > 0) r->alert_opts |= RULE_EXTRA;
    r->group = dup_s(group_name);

    xml_node** elems = OS_GetElementsbyNode(xml, rnode);
    if (!elems) {
        merror("%s: Rule '%d' without any option. It may lead to false positives and some other problems for the "
               "system. Exiting.",
               ARGV0, id);
        return -1;
    }
    PendingText t;
    bool ok = read_rule_elements(elems, r, t);
    OS_ClearNode(elems);
    if (!ok) return -1;

    if ((r->context_opts || r->frequency) && !r->if_matched_sid && t.if_matched_group.empty() &&
        t.if_matched_regex.empty()) {
        merror("%s: Invalid use of frequency/context options. Missing if_matched on rule '%d'.", ARGV0, id);
        return -1;
    }
    if (!t.if_matched_group.empty() && !r->if_sid && !r->if_group) r->if_group = dup_s(t.if_matched_group);
    if (r->if_matched_sid && !r->if_sid && !r->if_group) r->if_sid = dup_s(std::to_string(r->if_matched_sid));
    if (!compile_rule(r, t)) return -1;
    if (r->context) {
        r->last_events = static_cast<char**>(_gf_calloc(RULE_LAST_EVENTS + 1, sizeof(char*)));
        if (!r->last_events) ErrorExit(MEM_ERROR, ARGV0);
    }
    if (r->sigid >= 10 && (r->alert_opts & RULE_OVERWRITE)) {
        if (!OS_AddRuleInfo(nullptr, r, r->sigid)) {
            merror("%s: Overwrite rule '%d' not found.", ARGV0, r->sigid);
            return -1;
        }
        // Its conditions now belong to the rule read first; the record itself is not kept.
        _gf_free(r);
        return 0;
    }
    // Placed, and linked to the lists of earlier events, once every file is read (OS_LinkRules).
    r->read_category = r->category;
    rules_read.push_back(r);
    return 0;
}

// The earlier events a rule's alert names: its own list when it searches, else those of the
// first rule it was placed under that has some.
char** shared_last_events(RuleInfo* r, std::unordered_map<RuleInfo*, char**>& done) {
    if (r->context) return r->last_events;
    auto at = done.find(r);
    if (at != done.end()) return at->second;
    done[r] = nullptr;  // a parent is read before its child; this only guards the walk
    char** list = nullptr;
    for (RuleInfo** p = r->parents; p && *p && !list; p++) list = shared_last_events(*p, done);
    done[r] = list;
    return list;
}

// The tree as the rules' texts give it, each placed in the order it was first read: where a
// rule goes by the level or the groups of others (if_level, if_group, or under the first node of
// the rule its if_sid names), it goes by their last texts, as if each had been read in that form
// at its first place. Ends the engine where a rule then finds no parent.
void build_tree() {
    for (RuleNode* n : all_nodes()) _gf_free(n);
    rulenode = nullptr;
    for (RuleInfo* r : rules_read) {
        _gf_free(r->parents);
        r->parents = nullptr;
        r->category = r->read_category;
    }
    for (RuleInfo* r : rules_read) {
        if (r->sigid < 10) OS_AddRule(r);
        else OS_AddChild(r);
    }
}

}  // namespace

void Rules_OP_CreateRules(void) {
    rulenode = nullptr;
    std::vector<RuleInfo*>().swap(rules_read);
    _max_freq = 0;
    _max_timeframe = 0;
}

void OS_FreeRules(void) {
    rulenode = nullptr;
    std::vector<RuleInfo*>().swap(rules_read);
    _max_freq = 0;
    _max_timeframe = 0;
}

RuleNode* OS_GetFirstRule(void) { return rulenode; }

int OS_AddRule(RuleInfo* rule) {
    insert_sorted(&rulenode, rule);
    return 0;
}

int OS_AddChild(RuleInfo* rule) {
    if (!rule) ErrorExit("rules_list: Passing a NULL rule. Inconsistent state");
    std::vector<RuleNode*> nodes = all_nodes();
    if (rule->if_sid) {
        char** ids = OS_StrBreak(',', rule->if_sid, 256);
        std::vector<std::string> list;
        for (int i = 0; ids && ids[i]; i++) {
            std::string s = ids[i];
            size_t b = 0;
            while (b <= s.size()) {
                size_t e = s.find(' ', b);
                if (e == std::string::npos) e = s.size();
                if (e > b) list.push_back(s.substr(b, e - b));
                b = e + 1;
            }
        }
        OS_FreeStrList(ids);
        for (const std::string& s : list) {
            if (!is_int(s.c_str()) || s.size() > 9) ErrorExit("rules_list: Signature ID must be an integer. Exiting...");
            int sid = atoi(s.c_str());
            bool found = false;
            for (RuleNode* n : nodes)
                if (n->ruleinfo->sigid == sid && n->ruleinfo != rule) {
                    attach(n, rule);
                    found = true;
                    break;
                }
            if (!found) ErrorExit("rules_list: Signature ID '%d' not found. Invalid 'if_sid'.", sid);
        }
        return 0;
    }
    if (rule->if_level) {
        int lvl = atoi(rule->if_level);
        if (lvl == 0) ErrorExit("Invalid level (atoi)");
        bool found = false;
        for (RuleNode* n : nodes)
            if (n->ruleinfo != rule && real_level(n->ruleinfo) >= lvl) {
                attach(n, rule);
                found = true;
            }
        if (!found) ErrorExit("rules_list: Level ID '%d' not found. Invalid 'if_level'.", lvl);
        return 0;
    }
    if (rule->if_group) {
        bool found = false;
        for (RuleNode* n : nodes)
            if (n->ruleinfo != rule && n->ruleinfo->group && OS_WordMatch(rule->if_group, n->ruleinfo->group)) {
                attach(n, rule);
                found = true;
            }
        if (!found) ErrorExit("rules_list: Group '%s' not found. Invalid 'if_group'.", rule->if_group);
        return 0;
    }
    bool found = false;
    for (RuleNode* n = rulenode; n; n = n->next)
        if (n->ruleinfo->category == rule->category) {
            insert_sorted(&n->child, rule);
            found = true;
        }
    if (!found) ErrorExit("rules_list: Category '%d' not found. Invalid 'category'.", rule->category);
    return 0;
}

int OS_AddRuleInfo(RuleNode*, RuleInfo* newrule, int sid) {
    for (RuleInfo* r : rules_read) {
        if (r->sigid != sid) continue;
        // Every condition, text and option of the new record; the position stays.
        r->level = newrule->level;
        r->maxsize = newrule->maxsize;
        r->frequency = newrule->frequency;
        r->timeframe = newrule->timeframe;
        r->ignore_time = newrule->ignore_time;
        r->ignore = newrule->ignore;
        r->ckignore = newrule->ckignore;
        r->alert_opts = newrule->alert_opts;
        r->context_opts = newrule->context_opts;
        r->decoded_as = newrule->decoded_as;
        r->match = newrule->match;
        r->regex = newrule->regex;
        r->day_time = newrule->day_time;
        r->week_day = newrule->week_day;
        r->srcip = newrule->srcip;
        r->dstip = newrule->dstip;
        r->srcport = newrule->srcport;
        r->dstport = newrule->dstport;
        r->user = newrule->user;
        r->url = newrule->url;
        r->id = newrule->id;
        r->status = newrule->status;
        r->hostname = newrule->hostname;
        r->program_name = newrule->program_name;
        r->extra_data = newrule->extra_data;
        r->action = newrule->action;
        r->group = newrule->group;
        r->comment = newrule->comment;
        r->info = newrule->info;
        r->cve = newrule->cve;
        r->if_matched_regex = newrule->if_matched_regex;
        r->if_matched_group = newrule->if_matched_group;
        r->if_matched_sid = newrule->if_matched_sid;
        // A rule that searches writes the earlier events into a list of its own, kept when it
        // had one; OS_LinkRules gives one that no longer searches the list it shares.
        if (newrule->context && !r->context) r->last_events = newrule->last_events;
        else _gf_free(newrule->last_events);
        if (!newrule->context && r->context) {
            _gf_free(r->last_events);
            r->last_events = nullptr;
        }
        r->context = newrule->context;
        return 1;
    }
    return 0;
}

int OS_MarkID(RuleNode*, RuleInfo* orig_rule) {
    orig_rule->sid_search = nullptr;
    for (RuleNode* n : all_nodes()) {
        RuleInfo* r = n->ruleinfo;
        if (r->sigid != orig_rule->if_matched_sid) continue;
        if (!r->sid_prev_matched) r->sid_prev_matched = new_event_list();
        orig_rule->sid_search = r->sid_prev_matched;
        return 1;
    }
    return 0;
}

namespace {
int mark_group(const std::vector<RuleInfo*>& rules, RuleInfo* orig_rule) {
    for (RuleInfo* r : rules) {
        if (!r->group || !OSMatch_Execute(r->group, strlen(r->group), orig_rule->if_matched_group)) continue;
        void* p = _gf_realloc(r->group_prev_matched, sizeof(OSList*) * static_cast<size_t>(r->group_prev_matched_sz + 2));
        if (!p) ErrorExit(MEM_ERROR, ARGV0);
        r->group_prev_matched = static_cast<OSList**>(p);
        r->group_prev_matched[r->group_prev_matched_sz++] = orig_rule->group_search;
        r->group_prev_matched[r->group_prev_matched_sz] = nullptr;
    }
    return 1;
}
}  // namespace

int OS_MarkGroup(RuleNode*, RuleInfo* orig_rule) { return mark_group(tree_rules(), orig_rule); }

void OS_LinkRules(void) {
    build_tree();
    const std::vector<RuleInfo*> rules = tree_rules();
    for (RuleInfo* r : rules) {
        r->group_prev_matched_sz = 0;
        if (r->group_prev_matched) r->group_prev_matched[0] = nullptr;
    }
    std::unordered_set<OSList*> read;
    for (RuleInfo* r : rules) {
        r->event_search = nullptr;
        r->sid_search = nullptr;
        if (r->if_matched_sid) {
            r->event_search = Search_LastSids;
            if (OS_MarkID(nullptr, r)) read.insert(r->sid_search);
        } else if (r->if_matched_group) {
            if (!r->group_search) r->group_search = new_event_list();
            mark_group(rules, r);
            r->event_search = Search_LastGroups;
        } else if (r->context) {
            r->event_search = Search_LastEvents;
        }
        if (r->group_search && (r->if_matched_sid || !r->if_matched_group)) {
            OSList_Free(r->group_search);
            r->group_search = nullptr;
        }
    }
    // No event enters a list that no rule reads.
    for (RuleInfo* r : rules)
        if (r->sid_prev_matched && !read.count(r->sid_prev_matched)) {
            OSList_Free(r->sid_prev_matched);
            r->sid_prev_matched = nullptr;
        }
    std::unordered_map<RuleInfo*, char**> shared;
    for (RuleInfo* r : rules) r->last_events = shared_last_events(r, shared);
    // The history keeps what the longest search of these rules may look at.
    _max_freq = 0;
    _max_timeframe = 0;
    for (RuleInfo* r : rules) {
        _max_freq = std::max(_max_freq, r->frequency);
        _max_timeframe = std::max(_max_timeframe, r->timeframe);
    }
}

int _setlevels(RuleNode* node, int nnode) {
    for (; node; node = node->next) {
        RuleInfo* r = node->ruleinfo;
        if (r->level == 9900) r->level = 0;
        else if (r->level > 99) r->level /= 100;
        debug1("%d : rule:%d, level %d, timeout: %d", nnode, r->sigid, r->level, r->ignore_time);
        nnode++;
        nnode = _setlevels(node->child, nnode);
    }
    return nnode;
}

int AddHash_Rule(RuleNode* node) {
    for (; node; node = node->next) {
        char* key = dup_s(std::to_string(node->ruleinfo->sigid));
        int rc = OSHash_Add(Config_g_rules_hash, key, node->ruleinfo);
        if (rc != 2) _gf_free(key);
        if (rc == 0) ErrorExit(MEM_ERROR, ARGV0);
        AddHash_Rule(node->child);
    }
    return 0;
}

// Children that name another decoder fail their first condition at once, and so do those whose
// words need bytes the log lacks; with many of them under one parent (rules of every program below
// a category root, word rules below a program's root) reading each child was most of the walk.
// The per-byte sets of a slot of n children (see RuleChildList); any holds every byte they need.
static void index_needs(RuleChildList& slot, int n, const uint64_t any[2]) {
    int n_bits = __builtin_popcountll(any[0]) + __builtin_popcountll(any[1]);
    if (n_bits == 0) return;
    int words = (n + 63) / 64;
    slot.bits = static_cast<uint8_t*>(_gf_calloc(static_cast<size_t>(n_bits), 1));
    slot.needs = static_cast<uint64_t*>(
        _gf_calloc(static_cast<size_t>(n_bits) * static_cast<size_t>(words), sizeof(uint64_t)));
    if (!slot.bits || !slot.needs) ErrorExit(MEM_ERROR, ARGV0);
    int k = 0;
    for (int b = 0; b < 128; b++) {
        if (!((any[b >> 6] >> (b & 63)) & 1)) continue;
        slot.bits[k] = static_cast<uint8_t>(b);
        uint64_t* set = slot.needs + static_cast<size_t>(k) * static_cast<size_t>(words);
        for (int i = 0; i < n; i++)
            if ((slot.children[i].need[b >> 6] >> (b & 63)) & 1) set[i / 64] |= uint64_t{1} << (i % 64);
        k++;
    }
    slot.n_bits = n_bits;
    slot.words = words;
}

void OS_IndexRuleChildren(RuleNode* node) {
    constexpr int kMinChildren = 8;
    for (; node; node = node->next) {
        OS_IndexRuleChildren(node->child);
        if (RuleInfo* r = node->ruleinfo) {
            node->log_need[0] = node->log_need[1] = 0;
            if (r->match) OSMatch_AddNeed(r->match, node->log_need);
            if (r->regex) OSRegex_AddNeed(r->regex, node->log_need);
        }
        int count = 0, max_id = 0;
        for (RuleNode* c = node->child; c; c = c->next) {
            count++;
            int id = c->ruleinfo ? c->ruleinfo->decoded_as : 0;
            if (id > max_id) max_id = id;
        }
        if (count < kMinChildren || node->by_decoder) continue;
        // Slots 0..max_id by decoder id, and one more for every id above max_id.
        auto* lists = static_cast<RuleChildList*>(_gf_calloc(static_cast<size_t>(max_id) + 2, sizeof(RuleChildList)));
        if (!lists) ErrorExit(MEM_ERROR, ARGV0);
        for (int id = 0; id <= max_id + 1; id++) {
            auto* list = static_cast<RuleChild*>(_gf_calloc(static_cast<size_t>(count) + 1, sizeof(RuleChild)));
            if (!list) ErrorExit(MEM_ERROR, ARGV0);
            int n = 0;
            uint64_t any[2] = {0, 0};
            for (RuleNode* c = node->child; c; c = c->next) {
                int want = c->ruleinfo ? c->ruleinfo->decoded_as : 0;
                if (c->ruleinfo && want != 0 && want != id) continue;
                list[n].node = c;
                list[n].need[0] = c->log_need[0];
                list[n].need[1] = c->log_need[1];
                any[0] |= c->log_need[0];
                any[1] |= c->log_need[1];
                n++;
            }
            RuleChildList& slot = lists[id];
            slot.children = list;
            slot.count = n;
            index_needs(slot, n, any);
        }
        node->by_decoder = lists;
        node->by_decoder_max = max_id;
    }
}

int Rules_OP_ReadRules(const char* rulefile) {
    OS_XML xml;
    if (OS_ReadXML(rulefile, &xml) < 0) {
        merror(XML_ERROR, ARGV0, rulefile, xml.err, static_cast<int>(xml.err_line));
        return -1;
    }
    if (OS_ApplyVariables(&xml) != 0) {
        merror(XML_ERROR_VAR, ARGV0, rulefile, xml.err);
        OS_ClearXML(&xml);
        return -1;
    }
    xml_node** roots = OS_GetElementsbyNode(&xml, nullptr);
    if (!roots) {
        merror(CONFIG_ERROR, ARGV0, rulefile);
        OS_ClearXML(&xml);
        return -1;
    }
    int rc = 0;
    for (xml_node** g = roots; *g && rc == 0; g++) {
        const xml_node* group = *g;
        rc = -1;
        if (strcmp(group->element, "group") != 0) {
            merror("rules_op: Invalid root element \"%s\".Only \"group\" is allowed", group->element);
            break;
        }
        if (!group->attributes || !group->attributes[0] || group->attributes[1] ||
            strcasecmp(group->attributes[0], "name") != 0) {
            merror("rules_op: Invalid root element '%s'.Only the group name is allowed", group->element);
            break;
        }
        xml_node** rules = OS_GetElementsbyNode(&xml, group);
        if (!rules) {
            merror("%s: Group '%s' without any rule.", ARGV0, group->values[0]);
            break;
        }
        rc = 0;
        for (xml_node** r = rules; *r && rc == 0; r++) {
            if (strcasecmp((*r)->element, "rule") != 0) {
                merror("%s: Invalid configuration. '%s' is not a valid element.", ARGV0, (*r)->element);
                rc = -1;
                break;
            }
            rc = read_rule(&xml, *r, group->values[0]);
        }
        OS_ClearNode(rules);
    }
    OS_ClearNode(roots);
    OS_ClearXML(&xml);
    return rc;
}

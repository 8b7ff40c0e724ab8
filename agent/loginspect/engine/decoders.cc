// Event decoding: the syslog pre-decoder, the decoder file reader, the decoder lists and the
// plug-in decoders.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lorix.h"

OSDecoderInfo NULL_Decoder = {0, SYSLOG, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                              {},  nullptr, nullptr, nullptr, 0};
static OSDecoderNode* osdecodernode_forpname = nullptr;
static OSDecoderNode* osdecodernode_nopname = nullptr;
static OSStore* os_decoder_store = nullptr;

char __shost[512];
time_t c_time;
int __crt_hour;
int __crt_wday;


// ---- field setters ---------------------------------------------------------------------------
#define SETTER(fn, field)                            \
    static void fn(Eventinfo* lf, char* value) {     \
        _gf_free(lf->field);                         \
        lf->field = value;                           \
    }
SETTER(SrcIP_FP, srcip)
SETTER(DstIP_FP, dstip)
SETTER(SrcPort_FP, srcport)
SETTER(DstPort_FP, dstport)
SETTER(Protocol_FP, protocol)
SETTER(Action_FP, action)
SETTER(SrcUser_FP, srcuser)
SETTER(DstUser_FP, dstuser)
SETTER(ID_FP, id)
SETTER(Url_FP, url)
SETTER(Data_FP, data)
SETTER(Status_FP, status)
SETTER(SystemName_FP, systemname)
static void None_FP(Eventinfo*, char* value) { _gf_free(value); }

namespace {

struct FieldWord {
    const char* word;
    field_setter setter;
    uint16_t fts;
};
// Order and fts fields, each recognised by the first word that it contains.
const FieldWord kFieldWords[] = {
    {"dstuser", DstUser_FP, FTS_DSTUSER}, {"srcuser", SrcUser_FP, FTS_SRCUSER}, {"user", DstUser_FP, FTS_DSTUSER},
    {"srcip", SrcIP_FP, FTS_SRCIP},       {"dstip", DstIP_FP, FTS_DSTIP},       {"srcport", SrcPort_FP, 0},
    {"dstport", DstPort_FP, 0},           {"protocol", Protocol_FP, 0},         {"action", Action_FP, 0},
    {"id", ID_FP, FTS_ID},                {"url", Url_FP, 0},                   {"data", Data_FP, FTS_DATA},
    {"extra_data", Data_FP, FTS_DATA},    {"status", Status_FP, 0},             {"system_name", SystemName_FP, FTS_SYSTEMNAME},
};

// ---- plug-in decoders ------------------------------------------------------------------------
char* dup_n(const char* s, size_t n) {
    char* p = static_cast<char*>(_gf_malloc(n + 1));
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}
char* dup_s(const char* s) { return dup_n(s, strlen(s)); }

void* LORIXAlert_Decoder_Exec(Eventinfo* lf) {
    lf->decoder_info->type = LORIX_ALERT;
    lf->generated_rule = nullptr;
    const char* s = lf->log;
    if (strncmp(s, "Alert Level:", 12) != 0) return nullptr;
    const char* p = strchr(s, ';');
    if (!p || !(p = strstr(p, ": "))) return nullptr;
    p += 2;
    size_t idlen = strcspn(p, " ");
    if (!p[idlen] || idlen > 15) return nullptr;
    std::string id(p, idlen);
    auto* rule = Config_g_rules_hash ? static_cast<RuleInfo*>(OSHash_Get(Config_g_rules_hash, id.c_str())) : nullptr;
    if (!rule) {
        merror("%s: Rule id '%s' not found internally.", ARGV0, id.c_str());
        return nullptr;
    }
    p = strchr(p, ';');
    if (!p || strncmp(p + 1, " Location: ", 11) != 0) return nullptr;
    p += 12;
    const char* end = strchr(p, ';');
    if (!end) return nullptr;
    std::string where(p, static_cast<size_t>(end - p));
    char loc[255];
    if (lf->hostname == lf->location) snprintf(loc, sizeof loc, "%s|%s", lf->hostname, where.c_str());
    else snprintf(loc, sizeof loc, "%s->%s|%s", lf->hostname, lf->location, where.c_str());
    _gf_free(lf->location);
    lf->location = dup_s(loc);
    lf->hostname = lf->location;
    p = end;
    const char* last = strrchr(p, ';');
    while (p && p < last) {
        p++;
        if (*p == ' ') p++;
        const char* next = strchr(p, ';');
        size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
        if (strncmp(p, "srcip: ", 7) == 0 && n >= 7) {
            _gf_free(lf->srcip);
            lf->srcip = dup_n(p + 7, n - 7);
        } else if (strncmp(p, "user: ", 6) == 0 && n >= 6) {
            _gf_free(lf->dstuser);
            lf->dstuser = dup_n(p + 6, n - 6);
        }
        p = next;
    }
    // The text after the last ';' is the original line.
    const char* body = last + 1;
    if (*body == ' ') body++;
    char* copy = dup_s(body);
    _gf_free(lf->full_log);
    lf->full_log = copy;
    lf->log = copy;
    lf->program_name = nullptr;
    lf->generated_rule = rule;
    return nullptr;
}

// "...) b ... : 10.0.0.1.1234 > 10.0.0.2.80: ..." style packet-filter lines.
void split_addr(const char* s, size_t n, char** ip, char** port) {
    int dots = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '.' && ++dots == 4) {
            *ip = dup_n(s, i);
            *port = dup_n(s + i + 1, n - i - 1);
            return;
        }
    }
    *ip = dup_n(s, n);
}

void* PF_Decoder_Exec(Eventinfo* lf) {
    const char* p = strstr(lf->log, ") ");
    if (!p) return nullptr;
    p += 2;
    if (*p == 'p') lf->action = dup_s("pass");
    else if (*p == 'b') lf->action = dup_s("block");
    else return nullptr;
    p = strstr(p, ": ");
    if (!p) return nullptr;
    p += 2;
    size_t n = strcspn(p, " ");
    split_addr(p, n, &lf->srcip, &lf->srcport);
    p += n;
    while (*p == ' ') p++;
    if (strncmp(p, "> ", 2) == 0) {
        p += 2;
        const char* c = strchr(p, ':');
        if (!c) return nullptr;
        split_addr(p, static_cast<size_t>(c - p), &lf->dstip, &lf->dstport);
        p = c + 1;
        while (*p == ' ') p++;
        lf->protocol = dup_s(*p == 'u' ? "udp" : *p == 'i' ? "icmp" : "tcp");
    }
    return nullptr;
}

OSRegex* sw_regex[3];
int SonicWall_Init() {
    static const char* pats[3] = {"pri=(\\d) c=(\\d+) m=(\\d+) ",
                                  "src=(\\d+.\\d+.\\d+.\\d+):(\\d+):\\S+ dst=(\\d+.\\d+.\\d+.\\d+):(\\d+):",
                                  "result=(\\d+) dstname=(\\S+) arg=(\\S+)$"};
    for (int i = 0; i < 3; i++) {
        sw_regex[i] = static_cast<OSRegex*>(_gf_calloc(1, sizeof(OSRegex)));
        if (!sw_regex[i]) ErrorExit(MEM_ERROR, ARGV0);
        if (!OSRegex_Compile(pats[i], sw_regex[i], OS_RETURN_SUBSTRING)) {
            merror(REGEX_COMPILE, ARGV0, pats[i], sw_regex[i]->error);
            return 0;
        }
        if (!sw_regex[i]->sub_strings) {
            merror(REGEX_SUBS, ARGV0, pats[i]);
            return 0;
        }
    }
    return 1;
}
void* SonicWall_Decoder_Exec(Eventinfo* lf) {
    if (!sw_regex[0]) return nullptr;
    if (!OSRegex_Execute(lf->log, sw_regex[0])) {
        merror("%s: Error getting regex - SonicWall.", ARGV0);
        return nullptr;
    }
    lf->id = sw_regex[0]->sub_strings[2] ? dup_s(sw_regex[0]->sub_strings[2]) : nullptr;
    if (OSRegex_Execute(lf->log, sw_regex[1])) {
        char** s = sw_regex[1]->sub_strings;
        lf->srcip = dup_s(s[0]);
        lf->srcport = dup_s(s[1]);
        lf->dstip = dup_s(s[2]);
        lf->dstport = dup_s(s[3]);
    }
    if (strstr(lf->log, "pass")) lf->action = dup_s("pass");
    else if (strstr(lf->log, "drop")) lf->action = dup_s("drop");
    else if (strstr(lf->log, "close")) lf->action = dup_s("close");
    if (const char* pr = strstr(lf->log, "proto=")) lf->protocol = dup_n(pr + 6, strcspn(pr + 6, " /"));
    if (OSRegex_Execute(lf->log, sw_regex[2])) {
        char** s = sw_regex[2]->sub_strings;
        lf->status = dup_s(s[0]);
        lf->url = dup_s(s[2]);
    }
    return nullptr;
}

void* SymantecWS_Decoder_Exec(Eventinfo* lf) {
    const char* p = strchr(lf->log, ',');
    while (p) {
        p++;
        const char* next = strchr(p, ',');
        size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
        auto take = [&](char** field, size_t skip, size_t max) {
            if (!*field && n >= skip) *field = dup_n(p + skip, n - skip > max ? max : n - skip);
        };
        if (strncmp(p, "10=", 3) == 0) take(&lf->dstuser, 3, 128);
        else if (strncmp(p, "11=", 3) == 0) take(&lf->srcip, 3, 128);
        else if (strncmp(p, "60=", 3) == 0) take(&lf->url, 3, 1024);
        else if ((strncmp(p, "2=", 2) == 0 || strncmp(p, "3=", 2) == 0) && !lf->id) lf->id = dup_n(p, n > 9 ? 9 : n);
        p = next;
    }
    return nullptr;
}

int no_init() { return 1; }

struct Plugin {
    const char* name;
    int (*init)();
    void* (*exec)(Eventinfo*);
};
const Plugin plugin_decoders[] = {
    {"LORIXAlert_Decoder", no_init, LORIXAlert_Decoder_Exec},
    {"PF_Decoder", no_init, PF_Decoder_Exec},
    {"SonicWall_Decoder", SonicWall_Init, SonicWall_Decoder_Exec},
    {"SymantecWS_Decoder", no_init, SymantecWS_Decoder_Exec},
};

// ---- lists -----------------------------------------------------------------------------------
OSDecoderNode* new_node(OSDecoderInfo* pi) {
    auto* n = static_cast<OSDecoderNode*>(_gf_calloc(1, sizeof(OSDecoderNode)));
    if (!n) ErrorExit(MEM_ERROR, ARGV0);
    n->osdecoder = pi;
    return n;
}

// Appends to a sibling list, joining a further regex block to the block of its name.
int add_to_list(OSDecoderNode** head, OSDecoderInfo* pi) {
    OSDecoderNode* last = nullptr;
    OSDecoderInfo* same = nullptr;
    for (OSDecoderNode* n = *head; n; n = n->next) {
        if (strcmp(n->osdecoder->name, pi->name) == 0) same = n->osdecoder;
        last = n;
    }
    if (same) {
        if (pi->prematch) {
            merror("%s(2102): Duplicated decoder with prematch: '%s'.", ARGV0, pi->name);
            return 0;
        }
        while (same->next_block) same = same->next_block;
        if (!pi->regex || !same->regex) {
            merror("%s(2104): Invalid duplicated decoder: '%s'.", ARGV0, pi->name);
            return 0;
        }
        same->get_next = 1;
        same->next_block = pi;
        pi->continuation = 1;
    } else if (pi->regex_offset & AFTER_PREVREGEX) {
        merror("%s(2120): Invalid offset value: '%s'", ARGV0, "after_regex");
        return 0;
    }
    OSDecoderNode* n = new_node(pi);
    if (last) last->next = n;
    else *head = n;
    return 1;
}

int set_ids(OSDecoderNode* node, int parent_id) {
    for (; node; node = node->next) {
        OSDecoderInfo* d = node->osdecoder;
        int id = (parent_id && !d->use_own_name) ? parent_id : OSStore_GetPosition(os_decoder_store, d->name);
        if (id <= 0) return 0;
        d->id = static_cast<uint16_t>(id);
        if (!set_ids(node->child, d->id)) return 0;
    }
    return 1;
}

}  // namespace

void OS_CreateOSDecoderList(void) {
    osdecodernode_forpname = nullptr;
    osdecodernode_nopname = nullptr;
    os_decoder_store = nullptr;
}

void OS_FreeDecoders(void) {
    OS_CreateOSDecoderList();
    for (auto*& r : sw_regex) r = nullptr;
}

OSDecoderNode* OS_GetFirstOSDecoder(const char* pname) {
    return pname ? osdecodernode_forpname : osdecodernode_nopname;
}

int OS_AddOSDecoder(OSDecoderInfo* pi) {
    if (pi->parent) {
        bool found = false;
        for (OSDecoderNode* list : {osdecodernode_forpname, osdecodernode_nopname}) {
            for (OSDecoderNode* n = list; n; n = n->next) {
                if (strcmp(n->osdecoder->name, pi->parent) != 0) continue;
                found = true;
                if (!add_to_list(&n->child, pi)) {
                    merror("%s(2105): Error loading decoder options.", ARGV0);
                    return 0;
                }
            }
        }
        if (!found) {
            merror("%s(2101): Parent decoder name invalid: '%s'.", ARGV0, pi->parent);
            return 0;
        }
        return 1;
    }
    return add_to_list(pi->program_name ? &osdecodernode_forpname : &osdecodernode_nopname, pi);
}

int getDecoderfromlist(const char* name) {
    if (!os_decoder_store) return 0;
    return OSStore_GetPosition(os_decoder_store, name);
}

// Names the engine's own decoders set on events, so that rules can name them.
static const char* const builtin_decoders[] = {
    "rootcheck",          "syscheck_integrity_changed", "syscheck_integrity_changed_2nd",
    "syscheck_integrity_changed_3rd", "syscheck_new_entry", "syscheck_deleted",
    "hostinfo_new",       "hostinfo_modified"};

// Walks a decoder tree: whether a decoder carries the id, and the parent of the first child called
// name (which carries its parent's id unless it uses its own name).
static void find_decoder_use(const OSDecoderNode* node, const char* parent, int id, const char* name, bool& carried,
                             const char*& shadowing_parent) {
    for (; node; node = node->next) {
        const OSDecoderInfo* d = node->osdecoder;
        if (d->id == id) carried = true;
        else if (parent && !shadowing_parent && strcmp(d->name, name) == 0) shadowing_parent = parent;
        find_decoder_use(node->child, d->name, id, name, carried, shadowing_parent);
    }
}

const char* OS_DecoderNameShadowedBy(const char* name) {
    int id = getDecoderfromlist(name);
    if (id <= 0) return nullptr;
    for (const char* b : builtin_decoders)
        if (strcmp(b, name) == 0) return nullptr;
    bool carried = false;
    const char* parent = nullptr;
    for (const OSDecoderNode* list : {osdecodernode_forpname, osdecodernode_nopname})
        find_decoder_use(list, nullptr, id, name, carried, parent);
    return carried ? nullptr : parent;
}

int SetDecodeXML(void) {
    if (!os_decoder_store && !(os_decoder_store = OSStore_Create())) ErrorExit(MEM_ERROR, ARGV0);
    for (const char* b : builtin_decoders)
        if (!OSStore_Put(os_decoder_store, b, nullptr)) ErrorExit(MEM_ERROR, ARGV0);
    if (!set_ids(osdecodernode_forpname, 0) || !set_ids(osdecodernode_nopname, 0)) {
        merror("%s(2105): Error loading decoder options.", ARGV0);
        return 0;
    }
    return 1;
}

int ReadDecodeXML(const char* file) {
    OS_XML xml;
    int rc = OS_ReadXML(file, &xml);
    if (rc < 0) {
        if (rc == -2 && file[0] == 0) return -2;
        merror(XML_ERROR, ARGV0, file, xml.err, static_cast<int>(xml.err_line));
        return 0;
    }
    if (OS_ApplyVariables(&xml) != 0) {
        merror(XML_ERROR_VAR, ARGV0, file, xml.err);
        OS_ClearXML(&xml);
        return 0;
    }
    if (!os_decoder_store && !(os_decoder_store = OSStore_Create())) ErrorExit(MEM_ERROR, ARGV0);
    xml_node** roots = OS_GetElementsbyNode(&xml, nullptr);
    int ok = 1;
    for (xml_node** r = roots; r && *r && ok; r++) {
        xml_node* root = *r;
        ok = 0;
        if (strcmp(root->element, "decoder") != 0) {
            merror(XML_INVELEM, ARGV0, root->element);
            break;
        }
        const char* name = nullptr;
        for (int a = 0; root->attributes && root->attributes[a]; a++) {
            if (strcmp(root->attributes[a], "name") == 0) name = root->values[a];
            else if (strcmp(root->attributes[a], "status") != 0) {
                merror(XML_INVELEM, ARGV0, root->attributes[a]);
                name = nullptr;
                break;
            }
        }
        if (!name || !name[0]) {
            merror(XML_INVATTR, ARGV0);
            break;
        }
        auto* pi = static_cast<OSDecoderInfo*>(_gf_calloc(1, sizeof(OSDecoderInfo)));
        if (!pi) ErrorExit(MEM_ERROR, ARGV0);
        pi->name = dup_s(name);
        pi->type = SYSLOG;
        std::string regex, prematch;
        bool has_regex = false, has_prematch = false;
        xml_node** elems = OS_GetElementsbyNode(&xml, root);
        bool bad = false;
        int norder = 0;
        for (xml_node** e = elems; e && *e && !bad; e++) {
            xml_node* n = *e;
            bad = true;
            if (!n->element) {
                merror(XML_INVATTR, ARGV0);
                break;
            }
            if (!n->content) {
                merror(XML_VALUENULL, ARGV0, n->element);
                break;
            }
            const char* el = n->element;
            const char* c = n->content;
            if (strcasecmp(el, "parent") == 0) {
                pi->parent = dup_s(c);
            } else if (strcasecmp(el, "regex") == 0 || strcasecmp(el, "prematch") == 0) {
                bool is_regex = strcasecmp(el, "regex") == 0;
                uint16_t off = 0;
                bool offbad = false;
                for (int a = 0; n->attributes && n->attributes[a]; a++) {
                    if (strcasecmp(n->attributes[a], "offset") != 0) continue;
                    const char* v = n->values[a];
                    if (off) {
                        merror("%s(2109): Duplicated offsets for same regex: '%s'.", ARGV0, c);
                        offbad = true;
                        break;
                    }
                    if (strcmp(v, "after_parent") == 0) off = AFTER_PARENT;
                    else if (is_regex && strcmp(v, "after_prematch") == 0) off = AFTER_PREMATCH;
                    else if (is_regex && strcmp(v, "after_regex") == 0) off = AFTER_PREVREGEX;
                    else {
                        merror("%s(2120): Invalid offset value: '%s'", ARGV0, v);
                        offbad = true;
                        break;
                    }
                }
                if (offbad) break;
                if (is_regex) {
                    regex += c;
                    has_regex = true;
                    if (off) pi->regex_offset = off;
                } else {
                    prematch += c;
                    has_prematch = true;
                    if (off) pi->prematch_offset = off;
                }
            } else if (strcasecmp(el, "program_name") == 0) {
                pi->program_name = static_cast<OSMatch*>(_gf_calloc(1, sizeof(OSMatch)));
                if (!pi->program_name) ErrorExit(MEM_ERROR, ARGV0);
                if (!OSMatch_Compile(c, pi->program_name, 0)) {
                    merror(REGEX_COMPILE, ARGV0, c, pi->program_name->error);
                    break;
                }
            } else if (strcasecmp(el, "ftscomment") == 0) {
                pi->ftscomment = dup_s(c);
            } else if (strcasecmp(el, "use_own_name") == 0) {
                if (strcmp(c, "true") == 0) pi->use_own_name = 1;
            } else if (strcasecmp(el, "plugin_decoder") == 0) {
                const Plugin* pl = nullptr;
                for (const Plugin& p : plugin_decoders)
                    if (strcmp(p.name, c) == 0) pl = &p;
                if (!pl) {
                    merror("%s(2110): Invalid decoder argument for %s: '%s'.", ARGV0, el, c);
                    break;
                }
                debug1("%s: Initializing %s..", ARGV0, pl->name);
                if (!pl->init()) {
                    merror("%s(2106): Error adding decoder plugin.", ARGV0);
                    break;
                }
                pi->plugindecoder = pl->exec;
            } else if (strcmp(el, "type") == 0) {
                static const struct {
                    const char* n;
                    uint8_t t;
                } types[] = {{"firewall", FIREWALL}, {"ids", IDS},     {"web-log", APACHE},
                             {"syslog", SYSLOG},     {"squid", SQUID}, {"windows", WINDOWS},
                             {"host-information", HOST_INFO}, {"lorix", LORIX_RL}};
                bool found = false;
                for (const auto& t : types)
                    if (strcmp(t.n, c) == 0) {
                        pi->type = t.t;
                        found = true;
                    }
                if (!found) {
                    merror("%s: Invalid decoder type '%s'.", ARGV0, c);
                    break;
                }
            } else if (strcasecmp(el, "order") == 0) {
                char** parts = OS_StrBreak(',', c, ORDER_MAX + 1);
                bool orderbad = false;
                for (int i = 0; parts && parts[i]; i++) {
                    if (norder >= ORDER_MAX) {
                        merror("decode-xml: Wrong field '%s' in the order of decoder '%s'", parts[i], pi->name);
                        orderbad = true;
                        break;
                    }
                    field_setter f = nullptr;
                    for (const FieldWord& w : kFieldWords)
                        if (strstr(parts[i], w.word)) {
                            f = w.setter;
                            break;
                        }
                    if (!f) ErrorExit("decode-xml: Wrong field '%s' in the order of decoder '%s'", parts[i], pi->name);
                    pi->order[norder++] = f;
                }
                OS_FreeStrList(parts);
                if (orderbad) break;
            } else if (strcasecmp(el, "fts") == 0) {
                char** parts = OS_StrBreak(',', c, 32);
                bool ftsbad = false;
                for (int i = 0; parts && parts[i]; i++) {
                    uint16_t bit = 0;
                    if (strstr(parts[i], "location")) bit = FTS_LOCATION;
                    else if (strstr(parts[i], "name") && !strstr(parts[i], "system_name")) bit = FTS_NAME;
                    else
                        for (const FieldWord& w : kFieldWords)
                            if (strstr(parts[i], w.word)) {
                                bit = w.fts;
                                break;
                            }
                    if (!bit) {
                        merror("decode-xml: Wrong field '%s' in the fts decoder '%s'", parts[i], pi->name);
                        ftsbad = true;
                        break;
                    }
                    pi->fts |= bit;
                }
                OS_FreeStrList(parts);
                if (ftsbad) break;
            } else {
                merror("%s: Invalid element '%s' for decoder '%s'", ARGV0, el, pi->name);
                break;
            }
            bad = false;
        }
        OS_ClearNode(elems);
        if (bad) break;
        if (!pi->plugindecoder && !has_regex && !has_prematch) {
            merror("%s(2107): Decoder configuration error: '%s'.", ARGV0, pi->name);
            break;
        }
        if (has_prematch) {
            pi->prematch = static_cast<OSRegex*>(_gf_calloc(1, sizeof(OSRegex)));
            if (!pi->prematch) ErrorExit(MEM_ERROR, ARGV0);
            if (!OSRegex_Compile(prematch.c_str(), pi->prematch, 0)) {
                merror(REGEX_COMPILE, ARGV0, prematch.c_str(), pi->prematch->error);
                break;
            }
        }
        if (has_regex) {
            pi->regex = static_cast<OSRegex*>(_gf_calloc(1, sizeof(OSRegex)));
            if (!pi->regex) ErrorExit(MEM_ERROR, ARGV0);
            if (!OSRegex_Compile(regex.c_str(), pi->regex, OS_RETURN_SUBSTRING)) {
                merror(REGEX_COMPILE, ARGV0, regex.c_str(), pi->regex->error);
                break;
            }
            if (norder && pi->regex->max_groups == 0) {
                merror(REGEX_SUBS, ARGV0, regex.c_str());
                break;
            }
        }
        for (int i = norder; i < ORDER_MAX; i++) pi->order[i] = nullptr;
        if (!OSStore_Put(os_decoder_store, pi->name, nullptr)) ErrorExit(MEM_ERROR, ARGV0);
        if (!OS_AddOSDecoder(pi)) break;
        ok = 1;
    }
    OS_ClearNode(roots);
    OS_ClearXML(&xml);
    return ok;
}

// ---- pre-decoding ----------------------------------------------------------------------------
namespace {

bool at(const char* s, size_t len, size_t i, char c) { return i < len && s[i] == c; }

// Host names: letters, digits, '-', '.', '_' and ':' (IPv6 literals).
bool hostname_char(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':'; }

// Skips a leading time stamp. Returns the number of bytes to skip and whether a syslog header
// (host name, program name) follows it.
size_t stamp_length(const char* s, size_t len, bool* syslog_header) {
    *syslog_header = false;
    // Mmm dd hh:mm:ss
    if (len > 17 && at(s, len, 3, ' ') && at(s, len, 6, ' ') && at(s, len, 9, ':') && at(s, len, 12, ':') &&
        at(s, len, 15, ' ')) {
        *syslog_header = true;
        return 16;
    }
    // yyyy-mm-ddThh:mm:ss...
    if (len > 20 && at(s, len, 4, '-') && at(s, len, 7, '-') && at(s, len, 10, 'T') && at(s, len, 13, ':') &&
        at(s, len, 16, ':')) {
        if (len > 26 && at(s, len, 22, ':') && at(s, len, 25, ' ')) {
            *syslog_header = true;
            return 26;
        }
        if (len > 33 && at(s, len, 19, '.') && at(s, len, 29, ':')) {
            *syslog_header = true;
            return 32;
        }
        if (len > 21 && at(s, len, 19, 'Z') && at(s, len, 20, ' ')) {
            *syslog_header = true;
            return 21;
        }
    }
    // yyyy-mm-dd hh:mm:ss (dpkg and many plain logs)
    if (len > 20 && at(s, len, 4, '-') && at(s, len, 7, '-') && at(s, len, 10, ' ') && at(s, len, 13, ':') &&
        at(s, len, 16, ':') && at(s, len, 19, ' ') && isdigit(static_cast<unsigned char>(s[0])))
        return 20;
    // mm/dd-hh:mm:ss.uuuuuu
    if (len > 23 && at(s, len, 2, '/') && at(s, len, 5, '-') && at(s, len, 8, ':') && at(s, len, 11, ':') &&
        at(s, len, 14, '.') && at(s, len, 21, ' '))
        return 23;
    // Www Mmm dd hh:mm:ss yyyy X
    if (len > 27 && at(s, len, 3, ' ') && at(s, len, 7, ' ') && at(s, len, 10, ' ') && at(s, len, 13, ':') &&
        at(s, len, 16, ':') && at(s, len, 19, ' ') && at(s, len, 24, ' ') && at(s, len, 26, ' '))
        return 24;
    // [Www Mmm dd hh:mm:ss yyyy] or with fractions of a second before the year
    if (len > 26 && at(s, len, 0, '[') && at(s, len, 4, ' ') && at(s, len, 8, ' ') && at(s, len, 11, ' ') &&
        at(s, len, 14, ':') && at(s, len, 17, ':')) {
        const char* close = static_cast<const char*>(memchr(s, ']', len < 48 ? len : 48));
        if (close) {
            size_t n = static_cast<size_t>(close - s) + 1;
            if (n < len && s[n] == ' ') n++;
            return n;
        }
    }
    return 0;
}

// Parses "[Key value] [Key value] ..." tagged lines.
bool tagged_line(Eventinfo* lf) {
    char* p = lf->log;
    if (strncmp(p, "[Sender ", 8) != 0 && strncmp(p, "[Message ", 9) != 0 && strncmp(p, "[Host ", 6) != 0)
        return false;
    char* message = nullptr;
    while (*p == '[') {
        char* close = strchr(p, ']');
        if (!close) break;
        *close = 0;
        if (strncmp(p, "[Sender ", 8) == 0) lf->program_name = p + 8;
        else if (strncmp(p, "[Host ", 6) == 0) lf->hostname = p + 6;
        else if (strncmp(p, "[Message ", 9) == 0) message = p + 9;
        p = close + 1;
        while (*p == ' ') p++;
    }
    lf->log = message ? message : p;
    return true;
}

}  // namespace

int OS_CleanMSG(char* msg, Eventinfo* lf) {
    if (!msg[0] || msg[1] != ':') {
        merror("%s(1106): String not correctly formated.", ARGV0);
        return -1;
    }
    char* loc = msg + 2;
    char* colon = strchr(loc, ':');
    if (!colon) {
        merror("%s(1106): String not correctly formated.", ARGV0);
        return -1;
    }
    lf->location = dup_n(loc, static_cast<size_t>(colon - loc));
    const char* rest = colon + 1;
    size_t len = strlen(rest);
    lf->full_log = static_cast<char*>(_gf_malloc(2 * len + 2));
    if (!lf->full_log) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(lf->full_log, rest, len + 1);
    char* work = lf->full_log + len + 1;
    memcpy(work, rest, len + 1);
    lf->log = work;

    bool syslog_header = false;
    size_t skip = stamp_length(work, len, &syslog_header);
    char* p = work + skip;
    if (syslog_header) {
        if (*p == ' ') p++;
        lf->log = p;
        // Host name, unless the first word is a program name.
        char* h = p;
        while (hostname_char(static_cast<unsigned char>(*h))) h++;
        if (*h == ' ' && h > p && h[-1] == ':') {
            // "prog: text": no host name
            h[-1] = 0;
            lf->program_name = p;
            lf->log = h + 1;
        } else if (*h == '[' && h > p) {
            // "prog[pid]: text": no host name
            char* close = strchr(h, ']');
            if (close && (close[1] == ' ' || (close[1] == ':' && close[2] == ' '))) {
                *h = 0;
                lf->program_name = p;
                lf->log = close + (close[1] == ':' ? 3 : 2);
            }
        } else if (*h == ' ' && h > p) {
            *h = 0;
            lf->hostname = p;
            char* pn = h + 1;
            lf->log = pn;
            // Program name: up to ": ", or "[pid]: " / "[pid] ".
            char* q = pn;
            while (*q && *q != ' ' && *q != '[' && !(*q == ':' && q[1] == ' ')) q++;
            if (q > pn && *q == ':') {
                *q = 0;
                lf->program_name = pn;
                lf->log = q + 2;
            } else if (q > pn && *q == '[') {
                char* close = strchr(q, ']');
                if (close && (close[1] == ' ' || (close[1] == ':' && close[2] == ' '))) {
                    *q = 0;
                    lf->program_name = pn;
                    lf->log = close + (close[1] == ':' ? 3 : 2);
                }
            }
        } else {
            merror("%s(1275): Invalid hostname in syslog message: '%s'.", ARGV0, lf->full_log);
        }
        if (strncmp(lf->log, "[ID ", 4) == 0) {
            char* close = strchr(lf->log, ']');
            if (close && close[1]) lf->log = close + 2;
        }
    } else {
        lf->log = p;
        tagged_line(lf);
    }
    if (lf->location[0] == '(') lf->hostname = lf->location;
    else if (!lf->hostname) lf->hostname = __shost;

    // The clock's fields change once a second, not once a line: they are taken again only when
    // the analysis clock has moved.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static bool clock_taken = false;
    static time_t clock_at;
    static struct tm tmv;
    static char hour[sizeof lf->hour];
    if (!clock_taken || clock_at != c_time) {
        time_t now = c_time;
        tmv = tm{};
        localtime_r(&now, &tmv);
        snprintf(hour, sizeof hour, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        clock_at = c_time;
        clock_taken = true;
    }
    lf->time = static_cast<int>(c_time);
    lf->day = tmv.tm_mday;
    lf->year = tmv.tm_year + 1900;
    memcpy(lf->mon, months[tmv.tm_mon], 4);
    memcpy(lf->hour, hour, sizeof hour);
    __crt_hour = tmv.tm_hour;
    __crt_wday = tmv.tm_wday;
    return 0;
}

// ---- decoding --------------------------------------------------------------------------------
static const char* after_match(const char* end) { return (end && *end) ? end + 1 : end; }

void DecodeEvent(Eventinfo* lf) {
    for (OSDecoderNode* node = OS_GetFirstOSDecoder(lf->program_name); node; node = node->next) {
        OSDecoderInfo* d = node->osdecoder;
        if (d->continuation) continue;
        if (d->program_name &&
            (!lf->program_name || !OSMatch_Execute(lf->program_name, strlen(lf->program_name), d->program_name)))
            continue;
        const char* pmatch = nullptr;
        if (d->prematch) {
            pmatch = OSRegex_Execute(lf->log, d->prematch);
            if (!pmatch) continue;
            pmatch = after_match(pmatch);
        }
        lf->decoder_info = d;
        const char* llog = nullptr;
        for (OSDecoderNode* child = node->child; child; child = child->next) {
            OSDecoderInfo* c = child->osdecoder;
            if (c->continuation) continue;
            if (c->program_name &&
                (!lf->program_name || !OSMatch_Execute(lf->program_name, strlen(lf->program_name), c->program_name)))
                continue;
            if (c->prematch) {
                const char* text = (c->prematch_offset & AFTER_PARENT) && pmatch ? pmatch : lf->log;
                const char* cp = OSRegex_Execute(text, c->prematch);
                if (!cp) continue;
                llog = after_match(cp);
            }
            lf->decoder_info = c;
            break;
        }
        d = lf->decoder_info;
        if (d->plugindecoder) {
            d->plugindecoder(lf);
            return;
        }
        const char* prev = nullptr;
        for (; d; d = d->get_next ? d->next_block : nullptr) {
            if (!d->regex) continue;
            const char* text = lf->log;
            if (d->regex_offset & AFTER_PARENT) text = pmatch ? pmatch : lf->log;
            else if (d->regex_offset & AFTER_PREMATCH) text = llog ? llog : (pmatch ? pmatch : lf->log);
            else if (d->regex_offset & AFTER_PREVREGEX) text = prev ? prev : (llog ? llog : (pmatch ? pmatch : lf->log));
            const char* end = OSRegex_Execute(text, d->regex);
            if (!end) continue;
            prev = end;
            char** subs = d->regex->sub_strings;
            for (int i = 0; subs && i < d->regex->max_groups && subs[i]; i++) {
                char* value = subs[i];
                subs[i] = nullptr;
                if (i < ORDER_MAX && d->order[i]) d->order[i](lf, value);
                else None_FP(lf, value);
            }
        }
        return;
    }
}

int DecodeHostinfo(Eventinfo*) { return 0; }

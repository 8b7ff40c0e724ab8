// Readers of the engine configuration file: global settings, rule files, alert levels and the
// monitored log files.
#include <glob.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lorix.h"

_Config Config;

namespace {

const char* kGlobalTag = "agent/loginspect/engine/global-config";
const char* kLocalTag = "agent/loginspect/engine/localfile-config";
const char* kIpPattern =
    "^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}/?([0-9]{0,2}|[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})$";

std::string config_dir;  // directory of the file being read; relative includes resolve here

template <class T>
bool append(T**& list, T* item) {
    size_t n = 0;
    while (list && list[n]) n++;
    void* p = _gf_realloc(list, sizeof(T*) * (n + 2));
    if (!p) return false;
    list = static_cast<T**>(p);
    list[n] = item;
    list[n + 1] = nullptr;
    return true;
}

// Common checks of one element: a name and a content.
bool check_node(const xml_node* n, const char* tag) {
    if (!n->element) {
        merror(XML_INVATTR, tag);
        return false;
    }
    if (!n->content) {
        merror(XML_VALUENULL, tag, n->element);
        return false;
    }
    return true;
}

bool yes_no(const xml_node* n, const char* tag, uint8_t* out) {
    if (strcmp(n->content, "yes") == 0) *out = 1;
    else if (strcmp(n->content, "no") == 0) *out = 0;
    else {
        merror(XML_VALUEERR, tag, n->element, n->content);
        return false;
    }
    return true;
}

bool numeric(const xml_node* n, const char* tag, long* out) {
    if (!OS_StrIsNum(n->content) || !n->content[0]) {
        merror(XML_VALUEERR, tag, n->element, n->content);
        return false;
    }
    *out = strtol(n->content, nullptr, 10);
    return true;
}

int Read_Global(xml_node** nodes, _Config* cfg) {
    for (xml_node** p = nodes; p && *p; p++) {
        const xml_node* n = *p;
        if (!check_node(n, kGlobalTag)) return -1;
        const char* e = n->element;
        long v = 0;
        uint8_t flag = 0;
        if (strcmp(e, "email_notification") == 0) {
            if (!yes_no(n, kGlobalTag, &flag)) return -1;
            cfg->mailnotify = flag;
        } else if (strcmp(e, "prelude_output") == 0) {
            if (!yes_no(n, kGlobalTag, &cfg->prelude)) return -1;
        } else if (strcmp(e, "logall") == 0) {
            if (!yes_no(n, kGlobalTag, &cfg->logall)) return -1;
        } else if (strcmp(e, "prelude_profile") == 0) {
            cfg->prelude_profile = _gf_strdup(n->content);
            if (!cfg->prelude_profile) ErrorExit(MEM_ERROR, ARGV0);
        } else if (strcmp(e, "prelude_log_level") == 0 || strcmp(e, "stats") == 0 ||
                   strcmp(e, "integrity_checking") == 0 || strcmp(e, "rootkit_detection") == 0 ||
                   strcmp(e, "host_information") == 0 || strcmp(e, "memory_size") == 0) {
            if (!numeric(n, kGlobalTag, &v)) return -1;
            if (strcmp(e, "prelude_log_level") == 0) cfg->prelude_log_level = static_cast<uint8_t>(v);
            else if (strcmp(e, "stats") == 0) cfg->stats = static_cast<uint8_t>(v);
            else if (strcmp(e, "integrity_checking") == 0) cfg->integrity = static_cast<uint8_t>(v);
            else if (strcmp(e, "rootkit_detection") == 0) cfg->rootcheck = static_cast<uint8_t>(v);
            else if (strcmp(e, "host_information") == 0) cfg->hostinfo = static_cast<uint8_t>(v);
            else cfg->memorysize = static_cast<int32_t>(v > 0x7fffffff ? 0x7fffffff : v);
        } else if (strcmp(e, "compress_alerts") == 0 || strcmp(e, "email_to") == 0 || strcmp(e, "email_from") == 0 ||
                   strcmp(e, "smtp_server") == 0 || strcmp(e, "email_maxperhour") == 0) {
            // Mail settings take effect only with a mail configuration, which this engine never has.
        } else if (strcmp(e, "white_list") == 0) {
            if (OS_PRegex(n->content, kIpPattern)) {
                auto* ip = static_cast<os_ip*>(_gf_calloc(1, sizeof(os_ip)));
                if (!ip) ErrorExit(MEM_ERROR, ARGV0);
                if (!OS_IsValidIP(n->content, ip)) {
                    merror(INVALID_IP, kGlobalTag, n->content);
                    return -1;
                }
                if (!append(cfg->white_list, ip)) {
                    merror(MEM_ERROR, ARGV0);
                    return -1;
                }
            } else {
                auto* m = static_cast<OSMatch*>(_gf_calloc(1, sizeof(OSMatch)));
                if (!m) ErrorExit(MEM_ERROR, ARGV0);
                if (!OSMatch_Compile(n->content, m, 0)) {
                    merror(REGEX_COMPILE, kGlobalTag, n->content, m->error);
                    return -1;
                }
                if (!append(cfg->hostname_white_list, m)) {
                    merror(MEM_ERROR, ARGV0);
                    return -1;
                }
            }
        } else {
            merror(XML_INVELEM, kGlobalTag, e);
            return -1;
        }
    }
    return 0;
}

int Read_GlobalSK(xml_node** nodes, _Config* cfg) {
    for (xml_node** p = nodes; p && *p; p++) {
        const xml_node* n = *p;
        if (!check_node(n, kGlobalTag)) return -1;
        if (strcmp(n->element, "auto_ignore") == 0) {
            if (!yes_no(n, kGlobalTag, &cfg->syscheck_auto_ignore)) return -1;
        } else if (strcmp(n->element, "alert_new_files") == 0) {
            if (!yes_no(n, kGlobalTag, &cfg->syscheck_alert_new)) return -1;
        } else if (strcmp(n->element, "ignore") == 0) {
            char* s = _gf_strdup(n->content);
            if (!s || !append(cfg->syscheck_ignore, s)) {
                merror(MEM_ERROR, ARGV0);
                return -1;
            }
        }
    }
    return 0;
}

int Read_Rules(xml_node** nodes, _Config* cfg) {
    // Each rules block starts the list afresh.
    if (cfg->includes) cfg->includes[0] = nullptr;
    for (xml_node** p = nodes; p && *p; p++) {
        const xml_node* n = *p;
        if (!check_node(n, kGlobalTag)) return -1;
        if (strcmp(n->element, "include") != 0) {
            merror(XML_INVELEM, kGlobalTag, n->element);
            return -1;
        }
        std::string path = n->content;
        if (path[0] != '/' && !config_dir.empty()) path = config_dir + "/" + path;
        char* s = _gf_strdup(path.c_str());
        if (!s || !append(cfg->includes, s)) {
            merror(MEM_ERROR, ARGV0);
            return -1;
        }
    }
    return 0;
}

int Read_Alerts(xml_node** nodes, _Config* cfg) {
    for (xml_node** p = nodes; p && *p; p++) {
        const xml_node* n = *p;
        if (!check_node(n, kGlobalTag)) return -1;
        long v = 0;
        if (strcmp(n->element, "email_alert_level") == 0) {
            if (!numeric(n, kGlobalTag, &v)) return -1;
            cfg->mailbylevel = static_cast<uint8_t>(v);
        } else if (strcmp(n->element, "log_alert_level") == 0) {
            if (!numeric(n, kGlobalTag, &v)) return -1;
            cfg->logbylevel = static_cast<uint8_t>(v);
        } else {
            merror(XML_INVELEM, kGlobalTag, n->element);
            return -1;
        }
    }
    return 0;
}

bool add_logfile(logreader_config* lc, const char* file, const char* ffile) {
    void* p = _gf_realloc(lc->config, sizeof(logreader) * static_cast<size_t>(lc->count + 2));
    if (!p) {
        merror(MEM_ERROR, ARGV0);
        return false;
    }
    lc->config = static_cast<logreader*>(p);
    logreader* e = &lc->config[lc->count];
    memset(e, 0, sizeof(logreader) * 2);
    e->file = _gf_strdup(file);
    e->ffile = ffile ? _gf_strdup(ffile) : nullptr;
    if (!e->file || (ffile && !e->ffile)) ErrorExit(MEM_ERROR, ARGV0);
    lc->count++;
    return true;
}

const char* const kFormats[] = {"syslog",       "snort-full",     "snort-fast",   "apache",
                                "iis",          "squid",          "nmapg",        "mysql_log",
                                "postgresql_log", "djb-multilog", "syslog-pipe", "single-line-text-log",
                                "eventlog"};

int Read_Localfile(xml_node** nodes, logreader_config* lc) {
    const char* location = nullptr;
    const char* format = nullptr;
    for (xml_node** p = nodes; p && *p; p++) {
        const xml_node* n = *p;
        if (!check_node(n, kLocalTag)) return -1;
        if (strcmp(n->element, "location") == 0) {
            location = n->content;
        } else if (strcasecmp(n->element, "log_format") == 0) {
            bool ok = false;
            for (const char* f : kFormats) ok = ok || strcmp(f, n->content) == 0;
            if (!ok) {
                merror(XML_VALUEERR, kLocalTag, n->element, n->content);
                return -1;
            }
            format = n->content;
        } else {
            merror(XML_INVELEM, kLocalTag, n->element);
            return -1;
        }
    }
    if (!format) {
        merror("%s(1901): Missing 'log_format' element.", kLocalTag);
        return -1;
    }
    if (!location) {
        merror("%s(1902): Missing 'location' element.", kLocalTag);
        return -1;
    }
    int first = lc->count;
    if (strchr(location, '%')) {
        for (const char* s = strchr(location, '%'); s; s = strchr(s + 2, '%')) {
            if (!s[1] || !strchr("aAbBcdHIjmMpSUwWxXyYZ%", s[1])) {
                merror("%s(1906): Error parsing file: '%s'.", kLocalTag, location);
                return -1;
            }
            if (s[1] == '%' && !s[2]) break;
        }
        char expanded[256];
        time_t now = time(nullptr);
        struct tm tmv{};
        localtime_r(&now, &tmv);
        if (strftime(expanded, sizeof expanded, location, &tmv) == 0) {
            merror("%s(1906): Error parsing file: '%s'.", kLocalTag, location);
            return -1;
        }
        // The entry keeps the pattern as its name until the collector expands it.
        if (!add_logfile(lc, location, location)) return -1;
    } else if (strpbrk(location, "*?[")) {
        glob_t g{};
        int rc = glob(location, 0, nullptr, &g);
        if (rc == GLOB_NOMATCH || (rc == 0 && g.gl_pathc == 0)) {
            // Nothing to follow yet: the block is skipped, the rest of the configuration stands.
            merror("%s(1122): No file found by pattern: '%s'.", kLocalTag, location);
            globfree(&g);
            return 0;
        }
        if (rc != 0) {
            merror("%s(1121): Glob error. Invalid pattern: '%s'.", kLocalTag, location);
            globfree(&g);
            if (!add_logfile(lc, location, nullptr)) return -1;
        } else {
            for (size_t i = 0; i < g.gl_pathc; i++)
                if (!add_logfile(lc, g.gl_pathv[i], nullptr)) {
                    globfree(&g);
                    return -1;
                }
            globfree(&g);
        }
    } else if (!add_logfile(lc, location, nullptr)) {
        return -1;
    }
    for (int i = first; i < lc->count; i++) {
        lc->config[i].logformat = _gf_strdup(format);
        if (!lc->config[i].logformat) ErrorExit(MEM_ERROR, ARGV0);
    }
    if (strcmp(format, "eventlog") == 0 && strcmp(location, "Application") != 0 && strcmp(location, "System") != 0 &&
        strcmp(location, "Security") != 0)
        merror("%s(1907): Non-standard event log set: '%s'.", kLocalTag, location);
    return 0;
}

const char* const kBlocks[] = {"global",  "email_alerts", "database_output", "syslog_output", "rules",
                               "syscheck", "rootcheck",   "alerts",          "localfile",     "remote",
                               "client",  "command",      "active-response"};

int read_main_elements(const OS_XML* xml, int modules, xml_node** blocks, void* d1) {
    for (xml_node** p = blocks; p && *p; p++) {
        const xml_node* b = *p;
        if (!b->element) {
            merror(XML_INVATTR, ARGV0);
            return -1;
        }
        bool known = false;
        for (const char* k : kBlocks) known = known || strcmp(k, b->element) == 0;
        xml_node** children = OS_GetElementsbyNode(xml, b);
        if (!children || !known) {
            merror(XML_INVELEM, ARGV0, b->element);
            OS_ClearNode(children);
            return -1;
        }
        int rc = 0;
        const char* e = b->element;
        if (strcmp(e, "global") == 0) {
            if (modules & (CGLOBAL | CMAIL)) rc = Read_Global(children, static_cast<_Config*>(d1));
        } else if (strcmp(e, "rules") == 0) {
            if (modules & CRULES) rc = Read_Rules(children, static_cast<_Config*>(d1));
        } else if (strcmp(e, "syscheck") == 0) {
            if (modules & CGLOBAL) rc = Read_GlobalSK(children, static_cast<_Config*>(d1));
        } else if (strcmp(e, "alerts") == 0) {
            if (modules & CALERTS) rc = Read_Alerts(children, static_cast<_Config*>(d1));
        } else if (strcmp(e, "localfile") == 0) {
            if (modules & CLOCALFILE) rc = Read_Localfile(children, static_cast<logreader_config*>(d1));
        }
        // The other blocks are accepted and skipped: nothing in this engine reads them.
        OS_ClearNode(children);
        if (rc < 0) return -1;
    }
    return 0;
}

}  // namespace

int ReadConfig(int modules, const char* cfgfile, void* d1, void*) {
    OS_XML xml;
    if (OS_ReadXML(cfgfile, &xml) < 0) {
        merror(XML_ERROR, ARGV0, cfgfile, xml.err, static_cast<int>(xml.err_line));
        return -1;
    }
    std::string path = cfgfile;
    size_t slash = path.find_last_of('/');
    config_dir = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
    xml_node** roots = OS_GetElementsbyNode(&xml, nullptr);
    if (!roots) {
        merror(XML_ERROR, ARGV0, cfgfile, xml.err, static_cast<int>(xml.err_line));
        OS_ClearXML(&xml);
        return -1;
    }
    const char* root_name = (modules & CAGENT_CONFIG) ? "agent_config" : "lorix_config";
    int rc = 0;
    for (xml_node** r = roots; *r && rc == 0; r++) {
        if (!(*r)->element) {
            merror(XML_INVATTR, ARGV0);
            rc = -1;
        } else if (strcmp((*r)->element, root_name) != 0) {
            merror(XML_INVELEM, ARGV0, (*r)->element);
            rc = -1;
        } else {
            xml_node** blocks = OS_GetElementsbyNode(&xml, *r);
            if (blocks && read_main_elements(&xml, modules, blocks, d1) < 0) {
                merror(CONFIG_ERROR, ARGV0, cfgfile);
                rc = -1;
            }
            OS_ClearNode(blocks);
        }
    }
    OS_ClearNode(roots);
    OS_ClearXML(&xml);
    return rc;
}

int GlobalConf(const char* cfgfile) {
    memset(&Config, 0, sizeof Config);
    Config.stats = 8;
    Config.integrity = 8;
    Config.syscheck_auto_ignore = 1;
    Config.rootcheck = 8;
    Config.hostinfo = 8;
    Config.mailbylevel = 7;
    Config.logbylevel = 1;
    Config.mailnotify = -1;
    Config.memorysize = 1024;
    if (ReadConfig(CGLOBAL | CRULES | CALERTS, cfgfile, &Config, nullptr) < 0) return -1;
    if (Config.memorysize < 64) Config.memorysize = 64;
    return 0;
}

// The log collector: follows the configured files, notices rotation, truncation, vanished and
// date-named files, and cuts records out of each stream with the reader of its format.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "lorix.h"

// Records are cut to the message size on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

int lorix_pass_wait_ms = 0;
int lorix_check_period = 65;
void (*lorix_after_pass)(void) = nullptr;

namespace {

logreader* logff = nullptr;
int n_entries = 0;
int loop_timeout = 2;
int open_file_attempts = 8;
int _cday = 0;
char djb_host[512];

constexpr int kLineMax = 5888;
constexpr int kMsgMax = 6144;

const char* kNoticeLocation = "lorix-logcollector";

void close_entry(int i) {
    if (logff[i].fp) _gf_fclose(logff[i].fp);
    logff[i].fp = nullptr;
}

void notice(const char* fmt, const char* file) {
    char msg[kMsgMax];
    snprintf(msg, sizeof msg, fmt, file);
    SendMSG(0, msg, kNoticeLocation, '1');
}

// A stream whose file now ends before the read position was truncated in place: the file is
// read again from its start, so that no line written after the truncation is lost.
void check_truncation(int i) {
    logreader& e = logff[i];
    struct stat st{};
    if (!e.fp || fstat(fileno(e.fp), &st) != 0 || !S_ISREG(st.st_mode)) return;
    long pos = ftell(e.fp);
    if (pos < 0 || static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(pos)) return;
    notice("lorix: File size reduced (inode remained): '%s'.", e.file);
    debug1("%s: DEBUG: File size reduced. %s", ARGV0, e.file);
    e.size = static_cast<uint64_t>(st.st_size);
    clearerr(e.fp);
    fseek(e.fp, 0, SEEK_SET);
}

void read_entry(int i) {
    logreader& e = logff[i];
    int c = fgetc(e.fp);
    if (c == EOF) {
        clearerr(e.fp);
        return;
    }
    ungetc(c, e.fp);
    int r = 0;
    e.read(i, &r, 0);
    if (ferror(e.fp)) {
        merror("%s(1115): Error reading file '%s'.", ARGV0, e.file);
        if (fseek(e.fp, 0, SEEK_END) < 0) {
            merror("%s(1116): Error handling file '%s' (fseek).", ARGV0, e.file);
            close_entry(i);
            handle_file(i, 1, 1);
        }
        e.ign++;
        if (e.fp) clearerr(e.fp);
    }
    if (r == -1) e.ign++;
}

void wait_pass() {
    static int failures = 0;
    int ms = lorix_pass_wait_ms > 0 ? lorix_pass_wait_ms : loop_timeout * 1000;
    // Short slices keep a stop request answered quickly.
    while (ms > 0 && !lorix_stopping()) {
        int slice = ms > 100 ? 100 : ms;
        if (poll(nullptr, 0, slice) < 0 && errno != EINTR) {
            merror("%s(1114): Unable to select().", ARGV0);
            if (++failures >= 5) ErrorExit("%s(1118): Internal error. Exiting..", ARGV0);
        }
        ms -= slice;
    }
}

void periodic_checks() {
    SendMSG(0, "--MARK--", "lorix-keepalive", '1');
    for (int i = 0; i < n_entries; i++) {
        if (lorix_stopping()) return;
        logreader& e = logff[i];
        if (!e.file) continue;
        bool retry = false;
        if (e.ffile) {
            if (update_fname(i)) {
                close_entry(i);
                handle_file(i, 0, 1);
                continue;
            }
            if (!e.fp) {
                handle_file(i, 0, 0);
                continue;
            }
        }
        if (!e.fp) {
            retry = true;
        } else {
            struct stat st{};
            if (stat(e.file, &st) < 0) {
                close_entry(i);
                merror("%s(1117): Error handling file '%s' (date).", ARGV0, e.file);
                retry = true;
            } else if (st.st_ino != e.fd) {
                notice("lorix: File rotated (inode changed): '%s'.", e.file);
                debug1("%s: DEBUG: File inode changed. %s", ARGV0, e.file);
                // What was appended to the old file before it moved is still ours to read.
                read_entry(i);
                close_entry(i);
                handle_file(i, 0, 1);
                continue;
            } else {
                check_truncation(i);
            }
        }
        if (!retry) continue;
        if (e.ign > open_file_attempts && e.ign != 999) {
            merror("%s(1904): File not available, ignoring it: '%s'.", ARGV0, e.file);
            close_entry(i);
            e.ign = 999;
        } else if (!e.fp && e.ign < 999) {
            if (handle_file(i, 1, 1) < 0) e.ign++;
        }
    }
}

}  // namespace

int handle_file(int i, int do_fseek, int do_log) {
    logreader& e = logff[i];
    e.fp = _gf_fopen(e.file, "re");
    if (!e.fp) {
        if (do_log) merror(FOPEN_ERROR, ARGV0, e.file);
        return -1;
    }
    struct stat st{};
    if (fstat(fileno(e.fp), &st) < 0) {
        merror("%s(1117): Error handling file '%s' (date).", ARGV0, e.file);
        close_entry(i);
        return -1;
    }
    e.fd = st.st_ino;
    e.size = static_cast<uint64_t>(st.st_size);
    if (do_fseek && S_ISREG(st.st_mode) && fseek(e.fp, 0, SEEK_END) < 0) {
        merror("%s(1116): Error handling file '%s' (fseek).", ARGV0, e.file);
        close_entry(i);
        return -1;
    }
    e.ign = 0;
    return 0;
}

int update_fname(int i) {
    logreader& e = logff[i];
    time_t now = time(nullptr);
    struct tm tmv{};
    localtime_r(&now, &tmv);
    if (tmv.tm_mday == _cday) return 0;
    char name[256];
    if (strftime(name, sizeof name, e.ffile, &tmv) == 0) ErrorExit("%s(1906): Error parsing file: '%s'.", ARGV0, e.ffile);
    if (strcmp(name, e.file) != 0) {
        char* p = _gf_strdup(name);
        if (!p) ErrorExit(MEM_ERROR, ARGV0);
        _gf_free(e.file);
        e.file = p;
        verbose("%s(1952): Monitoring variable log file: '%s'.", ARGV0, name);
        _cday = 0;
        return 1;
    }
    _cday = tmv.tm_mday;
    return 0;
}

void LogCollectorStart(logreader_config* cfg, int timeout, int attempts) {
    loop_timeout = timeout;
    open_file_attempts = attempts;
    debug1("%s: DEBUG: Entering LogCollectorStart().", ARGV0);
    logff = cfg->config;
    n_entries = cfg->count;
    if (!logff || n_entries == 0) ErrorExit("No files set to be monitored");

    for (int i = 0; i < n_entries; i++) {
        logreader& e = logff[i];
        bool dup = false;
        for (int j = 0; j < i && !dup; j++) dup = logff[j].file && strcmp(logff[j].file, e.file) == 0;
        if (dup) {
            merror("%s: WARN: Duplicated log file given: '%s'.", ARGV0, e.file);
            e.file = nullptr;
            e.fp = nullptr;
            continue;
        }
        if (strcmp(e.logformat, "eventlog") == 0) {
            e.file = nullptr;
            continue;
        }
        if (e.ffile) {
            _cday = 0;
            if (!update_fname(i)) ErrorExit("%s(1906): Error parsing file: '%s'.", ARGV0, e.ffile);
        }
        handle_file(i, 1, 1);
        verbose("%s(1950): Analyzing file: '%s'.", ARGV0, e.file);
        const char* f = e.logformat;
        if (strcmp(f, "snort-full") == 0) e.read = read_snortfull;
        else if (strcmp(f, "nmapg") == 0) e.read = read_nmapg;
        else if (strcmp(f, "mysql_log") == 0) e.read = read_mysql_log;
        else if (strcmp(f, "postgresql_log") == 0) e.read = read_postgresql_log;
        else if (strcmp(f, "djb-multilog") == 0) {
            if (!init_djbmultilog(i)) {
                merror("%s(1953): Invalid DJB multilog file: '%s'.", ARGV0, e.file);
                close_entry(i);
                e.file = nullptr;
                continue;
            }
            e.read = read_djbmultilog;
        } else e.read = read_syslog;
    }
    verbose("%s: Started (pid: %d).", ARGV0, static_cast<int>(getpid()));

    int f_check = 0;
    while (!lorix_stopping()) {
        wait_pass();
        if (lorix_stopping()) break;
        f_check++;
        for (int i = 0; i < n_entries && !lorix_stopping(); i++) {
            if (!logff[i].file || !logff[i].fp) continue;
            check_truncation(i);
            read_entry(i);
        }
        if (f_check > lorix_check_period) {
            f_check = 0;
            periodic_checks();
        }
        if (lorix_after_pass) lorix_after_pass();
    }
}

// ---- readers ---------------------------------------------------------------------------------
void* read_syslog(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kLineMax + 1];
    *rc = 0;
    while (!lorix_stopping()) {
        long fpos = ftell(e.fp);
        if (!fgets(str, kLineMax, e.fp)) break;
        char* nl = strchr(str, '\n');
        if (nl) {
            *nl = 0;
        } else if (strlen(str) <= kLineMax - 3) {
            debug1("%s: Message not complete. Trying again: '%s'", ARGV0, str);
            clearerr(e.fp);
            fseek(e.fp, fpos, SEEK_SET);
            break;
        }
        if (!drop_it) SendMSG(0, str, e.file, '1');
        if (!nl) {
            merror("%s: Large message size: '%s'", ARGV0, str);
            char rest[kLineMax + 1];
            while (fgets(rest, kLineMax, e.fp))
                if (strchr(rest, '\n')) break;
        }
    }
    return nullptr;
}

void* read_snortfull(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    char msg[kMsgMax + 1];
    msg[0] = 0;
    int state = 0;  // 0 outside a record, 1 after its head, 2 after its classification
    *rc = 0;
    while (!lorix_stopping() && fgets(str, kMsgMax, e.fp)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        if (state == 0) {
            if (strncmp(str, "[**] [", 6) == 0) {
                snprintf(msg, sizeof msg, "%s ", str);
                state = 1;
            }
            continue;
        }
        bool date = strlen(str) > 6 && str[2] == '/' && str[5] == '-';
        size_t used = strlen(msg);
        if (state == 1 && strncmp(str, "[Classification: ", 17) == 0) {
            snprintf(msg + used, sizeof msg - used, "%s ", str);
            state = 2;
        } else if (state == 1 && strncmp(str, "[Priority: ", 11) == 0) {
            snprintf(msg + used, sizeof msg - used, "[Classification: Preprocessor] [Priority: 3] ");
            state = 2;
        } else if (date) {
            const char* t = strchr(str, ' ');
            if (state == 1) {
                snprintf(msg + used, sizeof msg - used, "[Classification: Preprocessor] [Priority: 3] ");
                used = strlen(msg);
            }
            snprintf(msg + used, sizeof msg - used, "%s", t ? t + 1 : "");
            if (!drop_it) SendMSG(0, msg, e.file, '1');
            state = 0;
        } else {
            merror("%s: Bad formated snort full file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
    }
    return nullptr;
}

void* read_nmapg(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && fgets(str, kMsgMax, e.fp)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        if (str[0] == '#' || str[0] == 0) continue;
        if (strncmp(str, "Host: ", 6) != 0) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        char* close = strchr(str, ')');
        if (!close) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        if (strncmp(close + 1, "\tStatus: ", 9) == 0) continue;
        if (strncmp(close + 1, "\tPorts: ", 8) != 0) {
            merror("%s: Bad formated nmap grepable file.", ARGV0);
            *rc = -1;
            return nullptr;
        }
        char msg[kMsgMax + 1];
        close[1] = 0;
        snprintf(msg, sizeof msg, "Host: %s, open ports:", str + 6);
        char* p = close + 9;
        while (p && *p) {
            // port/state/protocol/owner/service/rpc/version
            char* end = strchr(p, ',');
            if (end) *end = 0;
            while (*p == ' ') p++;
            char* s1 = strchr(p, '/');
            char* s2 = s1 ? strchr(s1 + 1, '/') : nullptr;
            char* s3 = s2 ? strchr(s2 + 1, '/') : nullptr;
            if (!s1 || !s2 || !s3) {
                debug1("%s: Bad formated nmap grepable file (port).", ARGV0);
                break;
            }
            *s1 = 0;
            *s3 = 0;
            if (strncmp(s1 + 1, "open/", 5) == 0) {
                size_t used = strlen(msg);
                snprintf(msg + used, sizeof msg - used, " %s(%s)", p, s2 + 1);
            }
            p = end ? end + 1 : nullptr;
        }
        if (!drop_it) SendMSG(0, msg, e.file, '3');
    }
    return nullptr;
}

void* read_mysql_log(int pos, int* rc, int drop_it) {
    static char last_time[16];
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && fgets(str, kMsgMax, e.fp)) {
        char* nl = strchr(str, '\n');
        if (nl) *nl = 0;
        else {
            char rest[kMsgMax + 1];
            while (fgets(rest, kMsgMax, e.fp))
                if (strchr(rest, '\n')) break;
        }
        size_t len = strlen(str);
        if (len < 11) continue;
        const char* text = nullptr;
        if (len >= 19 && isdigit(static_cast<unsigned char>(str[0])) && str[6] == ' ' && str[9] == ':' &&
            str[12] == ':') {
            memcpy(last_time, str, 15);
            last_time[15] = 0;
            text = str + 15;
            while (*text == ' ' || *text == '\t') text++;
        } else if (strncmp(str, "\t\t      ", 8) == 0) {
            text = str + 8;
        } else {
            continue;
        }
        char msg[kMsgMax + 1];
        snprintf(msg, sizeof msg, "MySQL log: %s %s", last_time, text);
        if (!drop_it) SendMSG(0, msg, e.file, 'a');
    }
    return nullptr;
}

void* read_postgresql_log(int pos, int* rc, int drop_it) {
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    char msg[kMsgMax + 1];
    msg[0] = 0;
    *rc = 0;
    while (!lorix_stopping() && fgets(str, kMsgMax, e.fp)) {
        char* nl = strchr(str, '\n');
        if (nl) *nl = 0;
        else {
            char rest[kMsgMax + 1];
            while (fgets(rest, kMsgMax, e.fp))
                if (strchr(rest, '\n')) break;
        }
        size_t len = strlen(str);
        if (len >= 33 && str[0] == '[' && str[5] == '-' && str[8] == '-' && str[11] == ' ' && str[14] == ':' &&
            str[17] == ':' && isdigit(static_cast<unsigned char>(str[1]))) {
            if (msg[0]) {
                debug2("%s: Reading PostgreSQL message: '%s'", ARGV0, msg);
                if (!drop_it) SendMSG(0, msg, e.file, 'b');
            }
            snprintf(msg, sizeof msg, "%s", str);
        } else if (str[0] == '\t' && msg[0]) {
            size_t used = strlen(msg);
            if (used + len + 1 < sizeof msg) snprintf(msg + used, sizeof msg - used, " %s", str + 1);
        }
    }
    if (msg[0]) {
        debug2("%s: Reading PostgreSQL message: '%s'", ARGV0, msg);
        if (!drop_it) SendMSG(0, msg, e.file, 'b');
    }
    return nullptr;
}

int init_djbmultilog(int pos) {
    logreader& e = logff[pos];
    if (gethostname(djb_host, sizeof djb_host - 1) != 0) strcpy(djb_host, "unknown");
    djb_host[sizeof djb_host - 1] = 0;
    if (char* dot = strchr(djb_host, '.')) *dot = 0;
    const char* f = e.file;
    size_t n = strlen(f);
    if (n < 9 || strcmp(f + n - 8, "/current") != 0) return 0;
    const char* dir_end = f + n - 8;
    const char* dir_start = dir_end;
    while (dir_start > f && dir_start[-1] != '/') dir_start--;
    if (dir_start == dir_end) return 0;
    size_t dn = static_cast<size_t>(dir_end - dir_start);
    e.djb_program_name = static_cast<char*>(_gf_malloc(dn + 1));
    if (!e.djb_program_name) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(e.djb_program_name, dir_start, dn);
    e.djb_program_name[dn] = 0;
    verbose("%s: INFO: Using program name '%s' for DJB multilog file: '%s'.", ARGV0, e.djb_program_name, f);
    return 1;
}

void* read_djbmultilog(int pos, int* rc, int drop_it) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    logreader& e = logff[pos];
    char str[kMsgMax + 1];
    *rc = 0;
    while (!lorix_stopping() && fgets(str, kMsgMax, e.fp)) {
        if (char* nl = strchr(str, '\n')) *nl = 0;
        size_t len = strlen(str);
        auto an = [&](size_t i) { return isalnum(static_cast<unsigned char>(str[i])) != 0; };
        if (len <= 26 || str[0] != '@' || !an(1) || !an(2) || !an(3) || !an(24) || str[25] != ' ') {
            debug1("%s: DEBUG: Invalid DJB log: '%s'", ARGV0, str);
            continue;
        }
        const char* text = str + 25;
        while (*text == ' ') text++;
        char msg[kMsgMax + 1];
        size_t tl = strlen(text);
        if (tl > 44 && text[3] == ' ' && text[6] == ' ' && text[15] == ' ' && text[9] == ':' && text[12] == ':') {
            snprintf(msg, sizeof msg, "%s", text + 16);
        } else {
            time_t now = time(nullptr);
            struct tm tmv{};
            localtime_r(&now, &tmv);
            snprintf(msg, sizeof msg, "%s %02d %02d:%02d:%02d %s %s: %s", months[tmv.tm_mon], tmv.tm_mday, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, djb_host, e.djb_program_name, text);
        }
        debug2("%s: DEBUG: Reading DJB multilog message: '%s'", ARGV0, msg);
        if (!drop_it) SendMSG(0, msg, e.file, 'a');
    }
    return nullptr;
}

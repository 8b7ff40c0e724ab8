// lorix_run: runs the log-analysis engine on its own.
//
//   lorix_run [options] CONF DECODERS RULES [LOG...]
//     reads each LOG from its start and prints one line per alert;
//   --follow             follows the LOG files through the collector until SIGINT/SIGTERM
//   --wait-ms N          collector pass wait (default 2000)
//   --check-period N     passes between rotation checks (default 65)
//   --point-delay-ms N   sleeps N ms at each point of a collector pass where the files may change
//                        under it: a pass as slow as on a loaded machine (for the rotation hunter)
//   --logrotate-conf F   logrotate's configuration, for where it puts rotated logs (default
//                        /etc/logrotate.conf; "" for none)
//   --datadir DIR        directory of the first-time-seen and ignore files (default: a fresh one)
//   --bench [N]          analyses the LOG lines N times over (default 1), prints lines/s, no alerts
//   --regex P | --match P  prints, per line of stdin, the end and captures of P (or 1/0)
//   --verbose            prints the engine's trace lines on stderr
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "agent/loginspect/engine/lorix.h"

namespace {

bool g_verbose = false;
int g_point_delay_ms = 0;

void point_delay() { usleep(static_cast<useconds_t>(g_point_delay_ms) * 1000); }
bool g_print = true;
unsigned long g_alerts = 0;

void on_trace(void*, const char* text, size_t) {
    if (g_verbose) fprintf(stderr, "%s\n", text);
}
// The data directory and generated configuration of this run; the fatal hook removes them too.
std::string g_datadir, g_conf;
bool g_own_dir = false;

void remove_run_files() {
    if (!g_conf.empty()) unlink(g_conf.c_str());
    if (!g_own_dir) return;
    unlink((g_datadir + "/fts-queue").c_str());
    unlink((g_datadir + "/ig-queue").c_str());
    rmdir(g_datadir.c_str());
}

void on_error(void*, const char* text, size_t) { fprintf(stderr, "lorix_run: %s\n", text); }
void on_exit(void*, const char* text, size_t) {
    fprintf(stderr, "lorix_run: fatal: %s\n", text);
    fflush(stdout);
    remove_run_files();
    _exit(1);
}

bool g_follow = false;

void field(const char* name, const char* value) {
    if (!value) return;
    putchar_unlocked(' ');
    fputs_unlocked(name, stdout);
    putchar_unlocked('=');
    fputs_unlocked(value, stdout);
}

void on_log(void*, Eventinfo* lf) {
    g_alerts++;
    if (!g_print) return;
    const RuleInfo* r = lf->generated_rule;
    printf("rule=%d level=%d", r ? r->sigid : 0, r ? r->level : 0);
    field("decoder", lf->decoder_info ? lf->decoder_info->name : nullptr);
    field("program", lf->program_name);
    field("srcip", lf->srcip);
    field("srcport", lf->srcport);
    field("dstip", lf->dstip);
    field("dstport", lf->dstport);
    field("srcuser", lf->srcuser);
    field("dstuser", lf->dstuser);
    field("action", lf->action);
    field("id", lf->id);
    field("url", lf->url);
    field("status", lf->status);
    field("data", lf->data);
    field("location", lf->location);
    field("log", lf->log);
    putchar_unlocked('\n');
    // A followed log is watched as it grows: each alert is out at once. A read log is written
    // in blocks (the fatal hook flushes what is pending).
    if (g_follow) fflush(stdout);
}

void on_signal(int) { OS_StopThread(); }

int usage() {
    fprintf(stderr,
            "usage: lorix_run [--follow] [--wait-ms N] [--point-delay-ms N] [--check-period N] [--logrotate-conf FILE] [--datadir DIR]\n"
            "                 [--bench [N]] [--verbose]\n"
            "                 CONF DECODERS RULES [LOG...]\n"
            "       lorix_run --regex PATTERN | --match PATTERN   (lines on stdin)\n");
    return 2;
}

std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

bool copy_field(char* dst, const std::string& src) {
    if (src.size() >= 1024) return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

int run_pattern(bool regex, const char* pattern) {
    static LorixHostConfig cfg{};
    cfg.error = on_error;
    cfg.exit = on_exit;
    lorix_config = &cfg;
    std::string line;
    if (regex) {
        OSRegex re;
        if (!OSRegex_Compile(pattern, &re, OS_RETURN_SUBSTRING)) {
            fprintf(stderr, "lorix_run: bad pattern (error %d)\n", re.error);
            return 1;
        }
        while (std::getline(std::cin, line)) {
            const char* end = OSRegex_Execute(line.c_str(), &re);
            if (!end) {
                printf("nomatch\n");
                continue;
            }
            printf("end=%ld", static_cast<long>(end - line.c_str()));
            for (int i = 0; re.sub_strings && re.sub_strings[i]; i++) printf(" [%d]=%s", i, re.sub_strings[i]);
            printf("\n");
        }
        OSRegex_FreePattern(&re);
    } else {
        OSMatch m;
        if (!OSMatch_Compile(pattern, &m, 0)) {
            fprintf(stderr, "lorix_run: bad pattern (error %d)\n", m.error);
            return 1;
        }
        while (std::getline(std::cin, line)) printf("%d\n", OSMatch_Execute(line.c_str(), line.size(), &m));
        OSMatch_FreePattern(&m);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool follow = false;
    long bench = 0;
    std::string datadir;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--follow") follow = g_follow = true;
        else if (a == "--verbose") g_verbose = true;
        else if (a == "--wait-ms") {
            const char* v = next();
            if (!v) return usage();
            lorix_pass_wait_ms = atoi(v);
        } else if (a == "--point-delay-ms") {
            const char* v = next();
            if (!v) return usage();
            g_point_delay_ms = atoi(v);
            if (g_point_delay_ms > 0) lorix_within_pass = point_delay;
        } else if (a == "--check-period") {
            const char* v = next();
            if (!v) return usage();
            lorix_check_period = atoi(v);
        } else if (a == "--logrotate-conf") {
            const char* v = next();
            if (!v) return usage();
            lorix_logrotate_conf = v;
        } else if (a == "--datadir") {
            const char* v = next();
            if (!v) return usage();
            datadir = absolute(v);
        } else if (a == "--bench") {
            bench = 1;
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') bench = atol(argv[++i]);
        } else if (a == "--regex" || a == "--match") {
            const char* v = next();
            if (!v) return usage();
            return run_pattern(a == "--regex", v);
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 3) return usage();
    std::vector<std::string> logs(args.begin() + 3, args.end());
    if (follow && logs.empty()) return usage();

    bool own_dir = datadir.empty();
    if (own_dir) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lorix_run.XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            perror("lorix_run: mkdtemp");
            return 1;
        }
        datadir = tmpl;
    }
    // The given configuration first; the rules block and the followed files after it, so that
    // the rule file named on the command line is the one read.
    std::string conf = datadir + "/lorix_run.conf.xml";
    g_datadir = datadir;
    g_conf = conf;
    g_own_dir = own_dir;
    {
        std::ifstream in(args[0]);
        if (!in) {
            fprintf(stderr, "lorix_run: cannot read %s\n", args[0].c_str());
            remove_run_files();
            return 1;
        }
        std::string given((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(conf);
        out << given << "\n<lorix_config>\n<rules><include>" << absolute(args[2]) << "</include></rules>\n";
        if (follow)
            for (const std::string& l : logs)
                out << "<localfile><log_format>syslog</log_format><location>" << absolute(l)
                    << "</location></localfile>\n";
        out << "</lorix_config>\n";
    }

    static LorixHostConfig cfg{};
    if (!copy_field(cfg.datadir, datadir) || !copy_field(cfg.configfile, conf) ||
        !copy_field(cfg.decoderfile, absolute(args[1]))) {
        fprintf(stderr, "lorix_run: path too long\n");
        remove_run_files();
        return 1;
    }
    // Without --verbose the engine gets no trace hook, so it formats no trace lines at all.
    if (g_verbose) cfg.trace = on_trace;
    cfg.error = on_error;
    cfg.exit = on_exit;
    cfg.log = on_log;
    static char outbuf[1 << 16];
    setvbuf(stdout, outbuf, follow ? _IOLBF : _IOFBF, sizeof outbuf);
    OS_LorixInit(&cfg);

    int rc = 0;
    if (follow) {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        OS_LogCollectorStart();
    } else if (bench) {
        std::vector<std::pair<std::string, std::string>> lines;
        for (const std::string& l : logs) {
            std::ifstream in(l);
            std::string s;
            while (std::getline(in, s)) lines.emplace_back(l, s);
        }
        g_print = false;
        auto t0 = std::chrono::steady_clock::now();
        for (long round = 0; round < bench; round++)
            for (const auto& [loc, s] : lines) SendMSG(0, s.c_str(), loc.c_str(), '1');
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double n = static_cast<double>(lines.size()) * static_cast<double>(bench);
        printf("lines=%.0f seconds=%.3f lines_per_second=%.0f alerts=%lu\n", n, secs, secs > 0 ? n / secs : 0.0,
               g_alerts);
    } else {
        for (const std::string& l : logs) {
            std::ifstream in(l);
            if (!in) {
                fprintf(stderr, "lorix_run: cannot read %s\n", l.c_str());
                rc = 1;
                continue;
            }
            const std::string location = absolute(l);
            std::string s;
            while (std::getline(in, s)) SendMSG(0, s.c_str(), location.c_str(), '1');
        }
    }
    OS_LogCollectorEnd();
    remove_run_files();
    return rc;
}

// qva_rater: a stand-in URL rater. It sends the configuration messages first (the rating server,
// the default locale), then waits for rating requests in ioctl 110, prints each request's fields
// and answers by ioctl 111 from a rules file, one rule a line:
//
//   HOST URI-PREFIX SCORE [block] [LINK]   answer with SCORE, blocking when "block" is given
//   HOST URI-PREFIX never                  never answer
//
// "*" as HOST matches any host; the first matching rule wins; no match answers score 90.
//
// Usage: qva_rater [-s SERVER] [-l LOCALE] [-n COUNT] RULES
//   -n stops after COUNT requests; SIGTERM or SIGINT stop it between waits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qva_ioctl.h"
#include "common/qva_nvs.h"
#include "qvadev/qvadev.h"

namespace {

struct rule {
    std::string host, prefix;
    int score = 90;
    bool block = false, never = false;
    std::string link;
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

bool load_rules(const char* path, std::vector<rule>* out)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ws(line);
        rule r;
        std::string score;
        if (!(ws >> r.host >> r.prefix >> score))
            continue;
        if (score == "never") {
            r.never = true;
        } else {
            r.score = std::atoi(score.c_str());
            std::string word;
            while (ws >> word) {
                if (word == "block")
                    r.block = true;
                else
                    r.link = word;
            }
        }
        out->push_back(r);
    }
    return true;
}

int send_answer(int fd, const qva_nvs_rating_s& a)
{
    qva_ioctl_block_s b{reinterpret_cast<uint64_t>(&a), 0, sizeof a, 0};
    return qvadev_ioctl(fd, QVA_IOCTL_NVS_RATE, &b);
}

// The text field is fixed-size and zero-filled; a text that fills it has no terminator.
void set_text(qva_nvs_rating_s& a, const char* text)
{
    std::memcpy(a.text, text, strnlen(text, sizeof a.text));
}

int configure(int fd, uint8_t flags, const char* text)
{
    qva_nvs_rating_s a{};
    a.flags = flags;
    set_text(a, text);
    return send_answer(fd, a);
}

} // namespace

int main(int argc, char** argv)
{
    const char* server = nullptr;
    const char* locale = nullptr;
    long count = -1;
    int opt;
    while ((opt = getopt(argc, argv, "s:l:n:")) != -1) {
        if (opt == 's')
            server = optarg;
        else if (opt == 'l')
            locale = optarg;
        else if (opt == 'n')
            count = std::strtol(optarg, nullptr, 10);
        else
            return 2;
    }
    if (optind >= argc) {
        std::fprintf(stderr, "usage: qva_rater [-s SERVER] [-l LOCALE] [-n COUNT] RULES\n");
        return 2;
    }
    std::vector<rule> rules;
    if (!load_rules(argv[optind], &rules)) {
        std::fprintf(stderr, "qva_rater: cannot read %s\n", argv[optind]);
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int fd = qvadev_open("/dev/qva", O_RDWR);
    if (fd < 0) {
        std::perror("qva_rater: open /dev/qva");
        return 1;
    }
    if (server && configure(fd, 0, server) != 0)
        std::fprintf(stderr, "qva_rater: rating server not taken\n");
    if (locale && configure(fd, QVA_NVS_ANSWER_LOCALE, locale) != 0)
        std::fprintf(stderr, "qva_rater: locale not taken\n");
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<uint8_t> buf(65536);
    while (!g_stop && count != 0) {
        qva_ioctl_block_s b{0, reinterpret_cast<uint64_t>(buf.data()), 0, uint32_t(buf.size())};
        int rc = qvadev_ioctl(fd, QVA_IOCTL_NVS_GET, &b);
        if (rc == -10009 || (rc == -1 && errno == EINTR))
            continue; // nothing within the wait
        if (rc != 0) {
            std::fprintf(stderr, "qva_rater: ioctl 110: %d\n", rc);
            break;
        }
        const auto* e = reinterpret_cast<const qva_nvs_event_s*>(buf.data());
        uint32_t ul = e->uri_len.get(), hl = e->host_len.get();
        if (36 + ul + 1 + hl + 1 > b.out_len) {
            std::fprintf(stderr, "qva_rater: short request\n");
            continue;
        }
        std::string uri(reinterpret_cast<const char*>(buf.data() + 36), ul);
        std::string host(reinterpret_cast<const char*>(buf.data() + 37 + ul), hl);
        std::printf("request id=%u type=%u len=%u dev=%d port=%u ctype=%u flags=0x%08x host=%s uri=%s\n", e->id.get(),
                    e->type.get(), e->body_len.get(), e->device_id.get(), e->server_port.get(), e->ctype.get(),
                    e->flags.get(), host.c_str(), uri.c_str());
        std::fflush(stdout);
        if (count > 0)
            --count;
        const rule* hit = nullptr;
        for (const rule& r : rules)
            if ((r.host == "*" || r.host == host) && uri.compare(0, r.prefix.size(), r.prefix) == 0) {
                hit = &r;
                break;
            }
        if (hit && hit->never)
            continue;
        qva_nvs_rating_s a{};
        a.id = e->id.get();
        a.rating = uint32_t(hit ? hit->score : 90);
        a.flags = hit && hit->block ? QVA_NVS_ANSWER_BLOCK : 0;
        if (hit)
            set_text(a, hit->link.c_str());
        rc = send_answer(fd, a);
        std::printf("answer id=%u score=%u block=%d rc=%d\n", a.id.get(), a.rating.get(), a.flags ? 1 : 0, rc);
        std::fflush(stdout);
    }
    qvadev_close(fd);
    return 0;
}

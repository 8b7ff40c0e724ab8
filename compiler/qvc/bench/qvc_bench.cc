// qvc_bench: compiles a large generated configuration (10,000 packet filters, 1,000 lists) and a
// tenth of it as the baseline of the same run; prints time, peak memory and their ratios. Then one
// address list of 8 MB in a single attribute against the same addresses in 4,000 lists (the time of
// a document must not grow with the length of one attribute; goal: ratio <= 3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "common/bench_goal.h"

namespace {

std::string generate(int nfilters, int nlists)
{
    std::string x = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    " <SystemSetting name=\"logRules\" value=\"-1\"/>\n <InterfaceConfig interface=\"0\"/>\n"
                    " <PacketEngine>\n";
    char buf[512];
    for (int i = 0; i < nlists; i++) {
        switch (i % 3) {
        case 0:
            snprintf(buf, sizeof buf, "  <IpList id=\"ip%d\" items=\"10.%d.%d.0/24,10.%d.0.1-10.%d.0.9,2001:db8::%x\"/>\n",
                     i, i / 256 % 256, i % 256, i % 256, i % 256, i);
            break;
        case 1:
            snprintf(buf, sizeof buf, "  <PortList id=\"port%d\" items=\"%d,%d-%d\"/>\n", i, i % 60000 + 1,
                     i % 60000 + 100, i % 60000 + 200);
            break;
        default:
            snprintf(buf, sizeof buf, "  <MacList id=\"mac%d\" items=\"00:11:22:33:%02x:%02x\"/>\n", i, i / 256 % 256,
                     i % 256);
        }
        x += buf;
    }
    for (int i = 0; i < nfilters; i++) {
        int list = i % nlists;
        int ip = list - list % 3;
        if (ip + 1 >= nlists)
            ip -= 3;
        int port = ip + 1;
        snprintf(buf, sizeof buf,
                 "  <PacketFilter id=\"%d\" name=\"rule %d\" protocol=\"%d\" frameType=\"2048\" priority=\"%d\""
                 " filterAction=\"%d\" packetDirection=\"%d\">\n"
                 "   <SourceInfo ipListId=\"ip%d\"/>\n   <DestInfo portListId=\"port%d\" ip=\"192.168.%d.%d\"/>\n"
                 "  </PacketFilter>\n",
                 i, i, i % 2 ? 6 : 17, i % 5, 1 + i % 4, i % 2, ip, port, i / 256 % 256, i % 256);
        x += buf;
    }
    x += " </PacketEngine>\n</fset>\n";
    return x;
}

struct figures {
    double seconds;
    long peak_kib;
};

// The same addresses (about 8 MB of text) in one IpList attribute, or spread over `lists` lists.
std::string address_lists(int lists)
{
    constexpr int kAddresses = 640000;
    std::string x = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    " <PacketEngine>\n";
    char buf[64];
    int per = kAddresses / lists;
    for (int l = 0; l < lists; l++) {
        snprintf(buf, sizeof buf, "  <IpList id=\"l%d\" items=\"", l);
        x += buf;
        for (int i = l * per; i < (l + 1) * per; i++) {
            snprintf(buf, sizeof buf, "%s10.%d.%d.%d", i == l * per ? "" : ",", i >> 16 & 255, i >> 8 & 255, i & 255);
            x += buf;
        }
        x += "\"/>\n";
    }
    x += " </PacketEngine>\n</fset>\n";
    return x;
}

figures compile(const std::string& qvc, const std::string& dir, const std::string& text)
{
    std::string xml = dir + "/bench.xml", out = dir + "/bench.gff";
    FILE* f = fopen(xml.c_str(), "w");
    if (!f) {
        perror(xml.c_str());
        exit(1);
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stderr) || chdir(dir.c_str()) != 0)
            _exit(127);
        execl(qvc.c_str(), qvc.c_str(), "-r", "-c", xml.c_str(), "-o", out.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "qvc failed on the generated configuration in %s\n", dir.c_str());
        exit(1);
    }
    return {secs, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::string exe = self;
    std::string qvc = argc > 1 ? argv[1] : exe.substr(0, exe.rfind('/') + 1) + "qvc";
    char tmpl[] = "/tmp/qvc_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    figures base = compile(qvc, dir, generate(1000, 100));
    figures big = compile(qvc, dir, generate(10000, 1000));
    printf("qvc baseline  1,000 packet filters,   100 lists: %.3f s, peak %ld KiB\n", base.seconds, base.peak_kib);
    printf("qvc large    10,000 packet filters, 1,000 lists: %.3f s, peak %ld KiB\n", big.seconds, big.peak_kib);
    printf("ratio large/baseline: time %.2f, peak memory %.2f (10x the input)\n", big.seconds / base.seconds,
           double(big.peak_kib) / double(base.peak_kib));
    std::string one = address_lists(1), many = address_lists(4000);
    figures spread = compile(qvc, dir, many);
    figures single = compile(qvc, dir, one);
    printf("qvc 640,000 addresses in 4,000 attributes (%.1f MB): %.3f s\n", many.size() / 1e6, spread.seconds);
    printf("qvc the same in one attribute (%.1f MB): %.3f s\n", one.size() / 1e6, single.seconds);
    printf("ratio one attribute/4,000 attributes: time %.2f\n", single.seconds / spread.seconds);
    qv::BenchGoals goals;
    goals.Check("one attribute vs 4,000 attributes (time)", single.seconds / spread.seconds, "<=", 3);
    if (getenv("QVC_BENCH_KEEP"))
        return goals.ExitCode();
    std::string rm = "rm -rf " + dir;
    return system(rm.c_str()) == 0 ? goals.ExitCode() : 1;
}

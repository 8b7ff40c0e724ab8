// lorix_run as a program: pattern modes on stdin and a fatal start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Runs a shell command; returns its exit status and fills its standard output.
int run(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

TEST(LorixRun, PatternModesAndFatalStart) {
    std::string out;
    EXPECT_EQ(run("printf 'abc123\\nuser bob from 198.18.0.1 port 22\\nnone\\n' | " LORIX_RUN
                  " --regex '\\d+|^user (\\S+) from (\\S+) port'", &out), 0);
    // Alternatives are tried in order over the whole text: the digits of the address win.
    EXPECT_EQ(out, "end=6\nend=17\nnomatch\n");
    EXPECT_EQ(run("printf 'user bob from 198.18.0.1 port 22\n' | " LORIX_RUN " --regex '^user (\\S+) from (\\S+) port'",
                  &out), 0);
    EXPECT_EQ(out, "end=29 [0]=bob [1]=198.18.0.1\n");
    EXPECT_EQ(run("printf 'SSHD\\nsshd2\\n' | " LORIX_RUN " --match '^sshd$'", &out), 0);
    EXPECT_EQ(out, "1\n0\n");
    // A rule file that does not parse: the fatal text on stderr, status 1, and the run's data
    // directory (made in TMPDIR) is gone. So is it after a configuration that cannot be read.
    char tmpl[] = "/tmp/lorix_run_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string tmp = tmpl;
    EXPECT_EQ(run("TMPDIR=" + tmp + " " LORIX_RUN " " LORIX_RULESET "/LAconf.xml " LORIX_RULESET
                  "/LAdecoders.xml /nonexistent.xml 2>&1",
                  &out), 1);
    EXPECT_NE(out.find("fatal: lorix(1220): Error loading the rules: '/nonexistent.xml'."), std::string::npos) << out;
    EXPECT_EQ(run("TMPDIR=" + tmp + " " LORIX_RUN " /nonexistent.conf " LORIX_RULESET "/LAdecoders.xml " LORIX_RULESET
                  "/LArules.xml 2>&1",
                  &out), 1);
    EXPECT_NE(out.find("cannot read /nonexistent.conf"), std::string::npos) << out;
    EXPECT_EQ(run("ls -A " + tmp, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(rmdir(tmp.c_str()), 0) << out;
}

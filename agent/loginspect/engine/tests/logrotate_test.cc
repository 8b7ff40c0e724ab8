// Where logrotate puts a log's rotated files, as the collector reads it from logrotate's
// configuration, judged by logrotate itself: each configuration is run with `logrotate -f`, and the
// folder the rotated file landed in must be the one the collector looks in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/loginspect/engine/lorix.h"

namespace {

namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Case {
    const char* what;
    const char* log;  // the followed log, under D
    // The files of the configuration: path (under D) and text ("D" stands for the case's folder);
    // the first is the main file. A path ending in '!' is made group-writable.
    std::vector<std::pair<const char*, const char*>> files;
};

const char* kOpts = "copy\n  rotate 1\n  missingok\n";

TEST(LogrotateOlddir, TheFolderLogrotatePutsTheRotatedFileIn) {
    const char* lr = nullptr;
    for (const char* p : {"/usr/sbin/logrotate", "/sbin/logrotate", "/usr/bin/logrotate"})
        if (access(p, X_OK) == 0) lr = p;
    if (!lr) GTEST_SKIP() << "no logrotate";
    const std::string opts = kOpts;
    const Case cases[] = {
        {"an absolute olddir elsewhere", "logs/app.log", {{"lr.conf", "D/logs/app.log {\n  olddir D/out\n  COPY}\n"}}},
        {"a relative olddir", "logs/app.log", {{"lr.conf", "D/logs/app.log {\n  olddir ../out\n  COPY}\n"}}},
        {"olddir=, a quoted name with a blank, the '{' on the next line", "logs/my app.log",
         {{"lr.conf", "\"D/logs/my app.log\"\n{\n  olddir=D/out\n  COPY}\n"}}},
        {"a glob among other names", "logs/app.log",
         {{"lr.conf", "D/other.log D/logs/*.log 'D/x y' {\n  olddir D/out\n  COPY}\n"}}},
        {"the global olddir", "logs/app.log", {{"lr.conf", "olddir D/out\nD/logs/app.log {\n  COPY}\n"}}},
        {"noolddir over the global one", "logs/app.log",
         {{"lr.conf", "olddir D/out\nD/logs/app.log {\n  noolddir\n  COPY}\n"}}},
        {"a global olddir after the stanza", "logs/app.log",
         {{"lr.conf", "D/logs/app.log {\n  COPY}\nolddir D/out\n"}}},
        {"scripts, comments and braces in them", "logs/app.log",
         {{"lr.conf",
           "# D/logs/app.log { olddir D/wrong }\nD/logs/app.log {\n  postrotate\n    echo olddir D/wrong }\n"
           "    }\n  endscript\n  # olddir D/wrong\n  olddir D/out\n  COPY}\n"}}},
        {"the first stanza that names the log", "logs/app.log",
         {{"lr.conf", "D/logs/app.log {\n  olddir D/out\n  COPY}\nD/logs/*.log {\n  olddir D/wrong\n  COPY}\n"}}},
        {"an included folder: taboo and group-writable files passed over, alphabetic order", "logs/app.log",
         {{"lr.conf", "olddir D/wrong\ninclude D/lr.d\n"},
          {"lr.d/a.dpkg-old", "D/logs/app.log {\n  olddir D/wrong\n  COPY}\n"},
          {"lr.d/b!", "D/logs/app.log {\n  olddir D/wrong\n  COPY}\n"},
          {"lr.d/c", "olddir D/out\n"},
          {"lr.d/d", "D/logs/app.log {\n  COPY}\n"},
          {"lr.d/e", "D/logs/app.log {\n  olddir D/wrong\n  COPY}\n"}}},
        {"an included file, tabooext replaced", "logs/app.log",
         {{"lr.conf", "tabooext .x\ninclude D/lr.d\n"},
          {"lr.d/a.dpkg-old", "D/logs/app.log {\n  olddir D/out\n  COPY}\n"},
          {"lr.d/b.x", "D/logs/app.log {\n  olddir D/wrong\n  COPY}\n"}}},
        {"through a link to the log's folder", "real/app.log",
         {{"lr.conf", "D/logs/*.log {\n  olddir D/out\n  COPY}\n"}}},
        {"no stanza names the log", "logs/app.log", {{"lr.conf", "olddir D/out\nD/logs/other.log {\n  COPY}\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/lorix_logrotate.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string d = tmpl;
        for (const char* sub : {"logs", "out", "wrong", "lr.d"}) fs::create_directories(d + "/" + sub);
        if (std::string(c.log).rfind("real/", 0) == 0) {
            fs::remove(d + "/logs");
            fs::create_directories(d + "/real");
            fs::create_directory_symlink(d + "/real", d + "/logs");
        }
        std::string log = d + "/" + c.log;
        std::ofstream(log) << "a line\n";
        for (const auto& [name, text] : c.files) {
            std::string n = name;
            bool writable = n.back() == '!';
            if (writable) n.pop_back();
            std::string path = d + "/" + n;
            std::ofstream(path) << Replace(Replace(text, "D/", d + "/"), "COPY", opts);
            chmod(path.c_str(), writable ? 0664 : 0644);
        }
        std::string conf = d + "/lr.conf";
        std::string cmd = std::string(lr) + " -f -s '" + d + "/state' '" + conf + "' >'" + d + "/lr.out' 2>&1";
        (void)system(cmd.c_str());
        std::string rotated = fs::path(log).filename().string() + ".1";
        std::string landed;
        for (const auto& e : fs::recursive_directory_iterator(d))
            if (e.path().filename() == rotated) landed = e.path().parent_path().string();
        std::string olddir = lorix_olddir_for(lorix_read_logrotate(conf), log);
        std::string ours = olddir.empty() ? fs::path(log).parent_path().string() : olddir;
        if (landed.empty()) {
            // logrotate rotated nothing: no folder to look in is named.
            EXPECT_EQ(olddir, "") << "logrotate said: " << std::ifstream(d + "/lr.out").rdbuf();
        } else {
            EXPECT_EQ(fs::canonical(ours), fs::canonical(landed))
                << "logrotate said: " << std::ifstream(d + "/lr.out").rdbuf();
        }
        fs::remove_all(d);
    }
}

// Whatever the files hold, reading them ends and names no folder it cannot justify: a file of any
// bytes, one that never closes its stanza or its script, includes that include themselves, a
// folder included, a name that is a FIFO.
TEST(LogrotateOlddir, AnyFileIsReadBoundedlyAndNeverFails) {
    char tmpl[] = "/tmp/lorix_logrotate.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    std::string conf = d + "/lr.conf";
    const std::string texts[] = {
        "include " + conf + "\n" + d + "/app.log {\n olddir " + d + "/out\n}\n",
        d + "/app.log {\n olddir " + d + "/out\n",  // no '}'
        d + "/app.log {\n postrotate\n olddir " + d + "/wrong\n}\n",  // no endscript
        std::string("\"\\'{}{}}}{{{\n\x01\x02\xff olddir\n'") + "\n" + d + "/app.log { olddir " + d + "/out }",
        "include " + d + "\ninclude " + d + "/fifo\n",
        std::string(3 << 20, '{'),
    };
    mkfifo((d + "/fifo").c_str(), 0600);
    const char* want[] = {"/out", "/out", "", "/out", "", ""};
    for (size_t k = 0; k < std::size(texts); k++) {
        SCOPED_TRACE(k);
        std::ofstream(conf, std::ios::trunc) << texts[k];
        chmod(conf.c_str(), 0644);
        std::string got = lorix_olddir_for(lorix_read_logrotate(conf), d + "/app.log");
        EXPECT_EQ(got, want[k][0] ? d + want[k] : "");
    }
    EXPECT_TRUE(lorix_read_logrotate(d + "/none").empty());
    EXPECT_TRUE(lorix_read_logrotate("").empty());
    fs::remove_all(d);
}

}  // namespace

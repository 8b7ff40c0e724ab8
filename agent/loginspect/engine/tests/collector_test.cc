// The log collector, driven pass by pass: each pass runs one scripted step on the collector's
// own thread, so rotation, truncation and partial lines happen at known points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "agent/loginspect/engine/tests/engine_fixture.h"

namespace {

std::vector<std::function<void()>> g_steps;
size_t g_step = 0;

void run_step() {
    if (g_step < g_steps.size()) g_steps[g_step++]();
    else OS_StopThread();
}

const char* kDecoder = "<decoder name=\"plain\"><prematch>^line</prematch></decoder>\n";
const char* kRules = R"(
<group name="roots,"><rule id="1" level="0" noalert="1"><category>syslog</category></rule></group>
<group name="t,">
  <rule id="10" level="3"><decoded_as>plain</decoded_as><match>line</match></rule>
  <rule id="101" level="2"><match>^lorix: File rotated</match></rule>
  <rule id="102" level="2"><match>^lorix: File size reduced</match></rule>
</group>
)";

// Waits (boundedly) until the file system's clock has passed the birth of the file at path; false
// when it did not.
bool past_tick(const std::string& path) {
    struct statx sx{};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
    struct statx_timestamp born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    for (int k = 0; k < 1000; k++) {
        struct timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > born.tv_sec || (now.tv_sec == born.tv_sec && now.tv_nsec > static_cast<long>(born.tv_nsec)))
            return true;
        usleep(1000);
    }
    return false;
}

class LorixCollectorTest : public LorixEngineTest {
protected:
    void SetUp() override {
        LorixEngineTest::SetUp();
        lorix_pass_wait_ms = 2;
        lorix_check_period = 2;
        lorix_after_pass = run_step;
        g_steps.clear();
        g_step = 0;
    }
    void TearDown() override {
        lorix_pass_wait_ms = 0;
        lorix_check_period = 65;
        lorix_after_pass = nullptr;
        LorixEngineTest::TearDown();
    }
    void Append(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::app) << text;
    }
    std::string Localfile(const std::string& name) {
        return "<localfile><log_format>syslog</log_format><location>" + dir_ + "/" + name + "</location></localfile>\n";
    }
    void Idle(int passes) {
        for (int i = 0; i < passes; i++) g_steps.push_back([] {});
    }
    // A fresh folder with logs/app.log, which holds a line before the collector starts (it begins
    // at the end), and the collector set up to follow it (the folder kept as it is, with
    // !fresh_folder). Returns the log's path.
    std::string FollowFreshLog(bool fresh_folder = true) {
        namespace fs = std::filesystem;
        if (fresh_folder) fs::remove_all(dir_ + "/logs");
        fs::create_directories(dir_ + "/logs");
        std::string app = dir_ + "/logs/app.log";
        std::ofstream(app) << "before the start\n";
        alerts.clear();
        OS_ResetStopThread();
        Start(kDecoder, kRules, "<localfile><log_format>syslog</log_format><location>" + app + "</location></localfile>\n");
        return app;
    }
    std::vector<std::string> Logs() const {
        std::vector<std::string> out;
        for (const Alert& a : alerts) out.push_back(std::to_string(a.rule) + " " + a.log);
        return out;
    }
    // The lines alerted, in order or sorted (files that appeared within one pass are read oldest
    // first, and files written within one tick of the file system's clock look alike).
    std::vector<std::string> Lines(bool sorted = false) const {
        std::vector<std::string> out;
        for (const Alert& a : alerts)
            if (a.rule == 10) out.push_back(a.log);
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(LorixCollectorTest, RotationAndTruncationLoseNothing) {
    Write("app.log", "old line before the start\n");
    Start(kDecoder, kRules, Localfile("app.log"));
    std::string app = dir_ + "/app.log";
    g_steps = {
        [&] { Append("app.log", "line 1\nline 2\n"); },
        [&] { Append("app.log", "line 3\n"); },
        [&] {
            // Rotation by a new file: what reached the old one last is still read.
            Append("app.log", "line 3b\n");
            std::filesystem::rename(app, app + ".1");
            Append("app.log", "line 4\n");
        },
    };
    Idle(5);
    g_steps.push_back([&] {
        // Rotation by copy and truncation, the writer paused across it.
        std::filesystem::copy_file(app, app + ".2");
        std::filesystem::resize_file(app, 0);
    });
    g_steps.push_back([&] { Append("app.log", "line 5\n"); });
    Idle(3);
    OS_LogCollectorStart();
    std::vector<std::string> want = {
        "10 line 1", "10 line 2", "10 line 3", "10 line 3b",
        "101 lorix: File rotated (inode changed): '" + app + "'.", "10 line 4",
        "102 lorix: File size reduced (inode remained): '" + app + "'.", "10 line 5",
    };
    EXPECT_EQ(Logs(), want);
}

// Each rotation shape between two passes, with the writer going on around it: every line is
// alerted exactly once, whatever the name led to at each pass.
TEST_F(LorixCollectorTest, EveryRotationShapeReadsEachLineOnce) {
    namespace fs = std::filesystem;
    struct Shape {
        const char* name;
        std::function<void(const std::string& app, LorixCollectorTest& t)> rotate;
        std::vector<int> want;  // the line numbers that must be alerted
        std::function<void(const std::string& app)> next_pass = nullptr;  // a second step, a pass later
    };
    auto lines = [](int from, int to) {
        std::string s;
        for (int n = from; n <= to; n++) s += "line " + std::to_string(n) + "\n";
        return s;
    };
    auto append = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int n = from; n <= to; n++) v.push_back(n);
        return v;
    };
    auto cat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Lines 1-3 are read before each shape happens.
    const Shape shapes[] = {
        {"renamed twice within one pass",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 5));
             fs::rename(app, app + ".1");
             append(app, lines(6, 8));
             fs::rename(app + ".1", app + ".2");
             fs::rename(app, app + ".1");
             append(app, lines(9, 10));
         },
         range(1, 10)},
        {"renamed three times, dated names",
         [&](const std::string& app, LorixCollectorTest&) {
             fs::rename(app, app + "-20261201");
             append(app, lines(4, 4));
             fs::rename(app, app + "-20261202");
             append(app, lines(5, 6));
             fs::rename(app, app + "-20261203");
             append(app, lines(7, 7));
         },
         range(1, 7)},
        {"truncated and written again past the read position",
         [&](const std::string& app, LorixCollectorTest&) {
             fs::resize_file(app, 0);
             append(app, lines(10, 19));
         },
         cat(range(1, 3), range(10, 19))},
        {"replaced by a copy that goes on",
         [&](const std::string& app, LorixCollectorTest&) {
             fs::copy_file(app, app + ".tmp");
             append(app + ".tmp", lines(4, 6));
             fs::rename(app + ".tmp", app);
         },
         range(1, 6)},
        {"copied, written on, then replaced by the copy",
         [&](const std::string& app, LorixCollectorTest&) {
             // Line 4 reaches the old file after the copy was taken; 5 and 6 the copy that replaced it.
             fs::copy_file(app, app + ".tmp");
             append(app, lines(4, 4));
             fs::rename(app + ".tmp", app);
             append(app, lines(5, 6));
         },
         range(1, 6)},
        {"written, copied, truncated",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 5));
             fs::copy_file(app, app + ".1");
             fs::resize_file(app, 0);
             append(app, lines(6, 6));
         },
         range(1, 6)},
        {"copied and truncated twice within one pass",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 4));
             fs::copy_file(app, app + ".1");
             fs::resize_file(app, 0);
             append(app, lines(5, 6));
             fs::rename(app + ".1", app + ".2");
             fs::copy_file(app, app + ".1");
             fs::resize_file(app, 0);
             append(app, lines(7, 7));
         },
         range(1, 7)},
        {"renamed, then a copy written over the rotated name and truncated",
         [&](const std::string& app, LorixCollectorTest&) {
             fs::rename(app, app + ".1");
             append(app, lines(4, 5));
         },
         range(1, 8),
         [&](const std::string& app) {
             append(app, lines(6, 7));
             fs::copy_file(app, app + ".1", fs::copy_options::overwrite_existing);
             fs::resize_file(app, 0);
             append(app, lines(8, 8));
         }},
        {"copied over two passes (logrotate's copy seen while it was made), then truncated",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 6));
             std::string data = ReadFile(app);
             std::ofstream(app + ".1") << data.substr(0, data.size() / 2);
         },
         range(1, 7),
         [&](const std::string& app) {
             std::string data = ReadFile(app);
             append(app + ".1", data.substr(data.size() / 2));
             fs::resize_file(app, 0);
             append(app, lines(7, 7));
         }},
        // A file read to its end vouches for any copy of it (a copy of a copy made while the
        // collector looked elsewhere), by its bytes: what the copy holds past them is read.
        {"a file read to its end, then a copy of it with more lines under another name",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 20));
             fs::rename(app, app + ".1");
             append(app, lines(21, 21));
         },
         range(1, 23),
         [&](const std::string& app) {
             std::ofstream(app + ".2") << ReadFile(app + ".1") << lines(22, 23);
             fs::remove(app + ".1");
         }},
        // ... and only for a copy: a file that begins and ends as that one did (up to where it was
        // read) and differs between is another stream, read from its start.
        {"a file read to its end, then one that differs from it only in its middle",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 20));
             fs::rename(app, app + ".1");
             append(app, lines(21, 21));
         },
         cat(cat(range(1, 21), range(1, 9)), cat({90}, cat(range(11, 20), {22, 23}))),
         [&](const std::string& app) {
             std::string data = ReadFile(app + ".1");
             size_t at = data.find("line 10\n");
             ASSERT_NE(at, std::string::npos);
             ASSERT_GT(at, 64u);
             ASSERT_LT(at + 8, data.size() - 64);
             data.replace(at, 8, "line 90\n");
             std::ofstream(app + ".2") << data << lines(22, 23);
             fs::remove(app + ".1");
         }},
        // A copy that holds nothing but the first bytes of what was read, up to the middle of a line
        // (one still being made, or one that cut a line): nothing in it is new, that line's start
        // included, though it is longer than a message and so could be taken without its newline.
        {"a copy seen while it was made, cut inside a line longer than a message",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, "line 4 " + std::string(7000, 'y') + "\n" + lines(5, 5));
         },
         range(1, 5),
         [&](const std::string& app) {
             std::string data = ReadFile(app);
             std::ofstream(app + ".1") << data.substr(0, data.find("line 4 ") + 6000);
         }},
        {"a copy that cut a line, the log written on",
         [&](const std::string& app, LorixCollectorTest&) { append(app, lines(4, 4)); },
         range(1, 5),
         [&](const std::string& app) {
             std::string data = ReadFile(app);
             std::ofstream(app + ".1") << data.substr(0, data.find("line 4") + 6);
             append(app, lines(5, 5));
         }},
        {"removed, then made again",
         [&](const std::string& app, LorixCollectorTest&) {
             append(app, lines(4, 4));
             fs::remove(app);
             append(app, lines(5, 5));
         },
         range(1, 5)},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string app = FollowFreshLog();
        g_step = 0;
        g_steps = {
            [&] { append(app, lines(1, 3)); },
            [&] { shape.rotate(app, *this); },
        };
        if (shape.next_pass) g_steps.push_back([&] { shape.next_pass(app); });
        Idle(4);
        OS_LogCollectorStart();
        std::vector<int> got;
        for (const Alert& a : alerts)
            if (a.rule == 10) got.push_back(std::stoi(a.log.substr(5)));
        // Files that appeared within one pass are read oldest first, and files written within one tick
        // of the file system's clock look alike: the order between them is not judged.
        std::sort(got.begin(), got.end());
        std::vector<int> want = shape.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        OS_LogCollectorEnd();
    }
}

// A file read to its end vouches for its copies by every byte it held, also when it was read over
// several passes and is megabytes long: a copy goes on after those bytes, a file that differs from
// them anywhere is read from its start.
TEST_F(LorixCollectorTest, ReadFilesVouchForTheirCopiesByEveryByte) {
    namespace fs = std::filesystem;
    auto lines = [](int from, int to) {
        std::string s;
        for (int n = from; n <= to; n++) s += "line " + std::to_string(n) + " " + std::string(1990, 'x') + "\n";
        return s;
    };
    auto append = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    const struct {
        const char* name;
        int changed;  // the line whose number the new file changes (0: a true copy)
    } cases[] = {{"a copy", 0}, {"one line changed in the first megabyte", 300}, {"in the last", 1399}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string app = FollowFreshLog();
        g_step = 0;
        g_steps = {
            [&] { append(app, lines(1, 700)); },
            [&] {
                fs::rename(app, app + ".1");
                append(app, lines(701, 701));
            },
            // Its writer goes on with the renamed file past the first megabytes.
            [&] { append(app + ".1", lines(702, 1400)); },
            [&] {
                std::string data = ReadFile(app + ".1");
                if (c.changed) {
                    std::string from = "line " + std::to_string(c.changed) + " ";
                    size_t at = data.find(from);
                    ASSERT_NE(at, std::string::npos);
                    data.replace(at, from.size(), "line " + std::to_string(c.changed + 10000) + " ");
                }
                std::ofstream(app + ".2") << data << lines(1402, 1403);
                fs::remove(app + ".1");
            },
        };
        Idle(3);
        OS_LogCollectorStart();
        std::map<int, int> got;
        for (const Alert& a : alerts)
            if (a.rule == 10) got[std::stoi(a.log.substr(5))]++;
        // Line 701 is the new log's; 1401 was never written. A file that is not a copy is read whole.
        std::map<int, int> want;
        for (int n = 1; n <= 1403; n++)
            if (n != 1401) want[n] = c.changed && n <= 1400 && n != 701 && n != c.changed ? 2 : 1;
        if (c.changed) want[c.changed + 10000] = 1;
        std::string diff;
        for (int n = 1; n <= 20000; n++)
            if ((got.count(n) ? got[n] : 0) != (want.count(n) ? want[n] : 0))
                diff += " " + std::to_string(n) + ":" + std::to_string(got.count(n) ? got[n] : 0);
        EXPECT_EQ(diff, "") << "line:times alerted where that is wrong";
        OS_LogCollectorEnd();
    }
}

// A file the log leaves whose last line has no newline (a writer that stopped mid-line, or one that
// ends a line only when it writes the next): that line is read as it is once the file has stayed
// as it was for two passes, also when the file was moved out of the folder meanwhile; a line its
// writer finishes a pass later is read whole, once.
TEST_F(LorixCollectorTest, LastLinesWithoutNewlineAreReadOnceTheirWriterLeft) {
    namespace fs = std::filesystem;
    auto append = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    struct Shape {
        const char* name;
        std::function<void(const std::string& app)> rotate;
        std::function<void(const std::string& app)> next_pass;
    };
    const Shape shapes[] = {
        {"renamed, then its writer's last line without newline",
         [&](const std::string& app) {
             fs::rename(app, app + ".1");
             append(app + ".1", "line 4 end");
             append(app, "line 5\n");
         },
         nullptr},
        {"a last line without newline, then renamed",
         [&](const std::string& app) {
             append(app, "line 4 end");
             fs::rename(app, app + ".1");
             append(app, "line 5\n");
         },
         nullptr},
        {"renamed with a last line without newline, then moved out of the folder",
         [&](const std::string& app) {
             fs::rename(app, app + ".1");
             append(app + ".1", "line 4 end");
             append(app, "line 5\n");
         },
         [&](const std::string& app) { fs::rename(app + ".1", fs::path(app).parent_path().parent_path() / "moved.log"); }},
        {"renamed, its writer's line finished a pass later",
         [&](const std::string& app) {
             fs::rename(app, app + ".1");
             append(app + ".1", "line 4 e");
             append(app, "line 5\n");
         },
         [&](const std::string& app) { append(app + ".1", "nd\n"); }},
        {"a last line without newline, copied and truncated",
         [&](const std::string& app) {
             append(app, "line 4 end");
             fs::copy_file(app, app + ".1");
             fs::resize_file(app, 0);
             append(app, "line 5\n");
         },
         nullptr},
        // the name a link from then on (a local user's): no stream is followed again
        {"renamed, its writer's last line without newline, a link put at its name",
         [&](const std::string& app) {
             fs::rename(app, app + ".1");
             append(app + ".1", "line 4 end");
             fs::create_symlink(app + ".1", app);
         },
         nullptr},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string app = FollowFreshLog();
        fs::remove(dir_ + "/moved.log");
        g_step = 0;
        g_steps = {
            [&] { append(app, "line 1\nline 2\nline 3\n"); },
            [&] { shape.rotate(app); },
        };
        if (shape.next_pass) g_steps.push_back([&] { shape.next_pass(app); });
        Idle(6);
        OS_LogCollectorStart();
        std::vector<std::string> want = {"line 1", "line 2", "line 3", "line 4 end", "line 5"};
        if (fs::is_symlink(app)) want.pop_back();
        EXPECT_EQ(Lines(true), want);
        fs::remove(app);
        OS_LogCollectorEnd();
    }
}

// Whatever a user who owns the log's folder puts at its name (a link to a root-only file, a link to
// a device, a FIFO), or at an earlier part of its path (a link in a folder that is not root's
// alone), is told by a notice and never read: no line of what it leads to is alerted, no open
// blocks, and a regular file that comes back to the name is read from its start. A link beside
// the log is not followed either. A link on the way that only root could have placed is followed.
TEST_F(LorixCollectorTest, ALinkFifoOrDeviceAtTheNameIsToldNotRead) {
    namespace fs = std::filesystem;
    auto append = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    enum Shape { kLinkToSecret, kLinkToZero, kFifo, kLinkOnTheWay, kTrustedLinkOnTheWay };
    const std::pair<Shape, const char*> cases[] = {{kLinkToSecret, "a link to a root-only file"},
                                                   {kLinkToZero, "a link to /dev/zero"},
                                                   {kFifo, "a FIFO"},
                                                   {kLinkOnTheWay, "a link on the way, in the user's folder"},
                                                   {kTrustedLinkOnTheWay, "a link on the way, in root's folder"}};
    for (auto [shape, what] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(dir_ + "/logs");
        fs::remove_all(dir_ + "/secret");
        fs::remove_all(dir_ + "/trusted");
        fs::create_directories(dir_ + "/logs/sub");
        fs::create_directories(dir_ + "/secret");
        // The user's folder (as nobody's application folders are); the secret one is root's.
        ASSERT_EQ(chown((dir_ + "/logs").c_str(), 65534, 65534), 0);
        std::string secret = dir_ + "/secret/app.log";
        std::ofstream(secret) << "line secret 0\n";
        chmod(secret.c_str(), 0600);
        bool on_the_way = shape == kLinkOnTheWay || shape == kTrustedLinkOnTheWay;
        std::string app = dir_ + "/logs/sub/app.log";
        if (shape == kTrustedLinkOnTheWay) {
            // dir_ is root's alone: a link there is the administrator's.
            fs::create_directory_symlink(dir_ + "/logs/sub", dir_ + "/trusted");
            app = dir_ + "/trusted/app.log";
        }
        std::ofstream(dir_ + "/logs/sub/app.log") << "before the start\n";
        alerts.clear();
        OS_ResetStopThread();
        Start(kDecoder, std::string(kRules) + R"(<group name="u,"><rule id="103" level="2"><match>^lorix: File not read</match></rule></group>)",
              "<localfile><log_format>syslog</log_format><location>" + app + "</location></localfile>\n");
        g_step = 0;
        g_steps = {
            [&] { append(app, "line 1\n"); },
            [&] {
                if (on_the_way) {
                    fs::rename(dir_ + "/logs/sub", dir_ + "/logs/sub.old");
                    fs::create_directory_symlink(dir_ + "/secret", dir_ + "/logs/sub");
                    return;
                }
                fs::rename(app, app + ".1");
                if (shape == kLinkToSecret) fs::create_symlink(secret, app);
                if (shape == kLinkToZero) fs::create_symlink("/dev/zero", app);
                if (shape == kFifo) {
                    ASSERT_EQ(mkfifo(app.c_str(), 0644), 0);
                }
                fs::create_symlink(secret, app + "-2");  // beside the log
            },
            [&] { append(secret, "line secret 1\n"); },
            [&] { append(secret, "line secret 2\n"); },
            [&] {
                // The name becomes a regular file again.
                if (on_the_way) {
                    fs::remove(dir_ + "/logs/sub");
                    fs::rename(dir_ + "/logs/sub.old", dir_ + "/logs/sub");
                    append(dir_ + "/logs/sub/app.log", "line 2\n");
                    return;
                }
                fs::remove(app);
                append(app, "line 2\n");
            },
        };
        Idle(4);
        OS_LogCollectorStart();
        // (Through root's link the log is read; the user's link in the folder it leads to is not.)
        std::vector<std::string> want = {"line 1", "line 2"};
        EXPECT_EQ(Lines(), want);
        int told = 0;
        for (const Alert& a : alerts) told += a.rule == 103;
        EXPECT_EQ(told, 1) << "one notice for what was at the name";
        OS_LogCollectorEnd();
        fs::remove_all(dir_ + "/logs");
    }
}

// A log rotated into another folder (logrotate's olddir) is read whole: rotated twice within one
// pass (the stream between was never the followed file's), written by a writer told late to
// reopen (after the collector took up the new log), copied there and truncated, copied there from
// a name beside the log that is then removed (renamecopy).
// logrotate's olddir, a subfolder of the log's or a folder elsewhere that logrotate's configuration
// names: copies put there alone (copytruncate, renamecopy) are found as well as renamed files.
TEST_F(LorixCollectorTest, ALogRotatedIntoAnotherFolderIsReadWhole) {
    namespace fs = std::filesystem;
    enum Shape { kTwice, kLate, kCopyTruncate, kRenameCopy, kRenameCopyTwice, kCopiedInPieces, kCopiedLate };
    const std::pair<Shape, const char*> shapes[] = {{kTwice, "rotated twice within a pass"},
                                                    {kLate, "a late writer"},
                                                    {kCopyTruncate, "copied and truncated"},
                                                    {kRenameCopy, "renamed, copied, removed"},
                                                    {kRenameCopyTwice, "renamed, copied, removed twice within a pass"},
                                                    {kCopiedInPieces, "a renamed file read while its copy is made"},
                                                    {kCopiedLate, "a renamed file copied in pieces long after"}};
    struct Restore {
        std::string conf = lorix_logrotate_conf;
        ~Restore() { lorix_logrotate_conf = conf; }
    } restore;
    for (size_t c = 0; c < 2 * std::size(shapes); c++) {
        bool elsewhere = c >= std::size(shapes);
        auto [shape, what] = shapes[c % std::size(shapes)];
        SCOPED_TRACE(std::string(what) + (elsewhere ? ", olddir elsewhere" : ", olddir below the log's folder"));
        std::string app = FollowFreshLog();
        std::string old = elsewhere ? dir_ + "/elsewhere/old" : dir_ + "/logs/old";
        fs::remove_all(dir_ + "/elsewhere");
        fs::create_directories(old);
        // Only logrotate's configuration tells where the folder elsewhere is.
        lorix_logrotate_conf = dir_ + "/lr.conf";
        std::ofstream(lorix_logrotate_conf, std::ios::trunc)
            << (elsewhere ? "\"" + app + "\" {\n  olddir " + old + "\n  copytruncate\n}\n" : "");
        chmod(lorix_logrotate_conf.c_str(), 0644);
        FILE* writer = nullptr;  // the late writer's descriptor
        auto late = [&](const std::string& text) {
            fputs(text.c_str(), writer);
            fflush(writer);
        };
        g_step = 0;
        switch (shape) {
        case kTwice:
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    Append("logs/app.log", "line 2\n");
                    fs::rename(app, old + "/app.log.1");
                    Append("logs/app.log", "line 3\nline 4\n");
                    fs::rename(old + "/app.log.1", old + "/app.log.2");
                    fs::rename(app, old + "/app.log.1");
                    Append("logs/app.log", "line 5\n");
                },
                [&] {
                    // and once more, the folder known now
                    Append("logs/app.log", "line 6\n");
                    fs::rename(old + "/app.log.2", old + "/app.log.3");
                    fs::rename(old + "/app.log.1", old + "/app.log.2");
                    fs::rename(app, old + "/app.log.1");
                    Append("logs/app.log", "line 7\n");
                    fs::rename(old + "/app.log.1", old + "/app.log.x");
                    fs::rename(app, old + "/app.log.1");
                    Append("logs/app.log", "line 8\n");
                },
            };
            break;
        case kLate:
            g_steps = {
                [&] {
                    writer = fopen(app.c_str(), "a");
                    late("line 1\n");
                },
                [&] {
                    late("line 2\n");
                    fs::rename(app, old + "/app.log-20261216");
                    Append("logs/app.log", "");
                },
                [&] { late("line 3\n"); },
                [&] { late("line 4\n"); },
                [&] {},
                [&] { late("line 5\n"); },
                [&] {
                    fclose(writer);
                    Append("logs/app.log", "line 6\n");
                },
            };
            break;
        case kCopyTruncate:
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    Append("logs/app.log", "line 2\n");
                    fs::copy_file(app, old + "/app.log.1");
                    ASSERT_EQ(truncate(app.c_str(), 0), 0);
                    Append("logs/app.log", "line 3\n");
                },
                [&] {
                    Append("logs/app.log", "line 4\n");
                    fs::copy_file(app, old + "/app.log.2");
                    ASSERT_EQ(truncate(app.c_str(), 0), 0);
                },
            };
            break;
        case kRenameCopyTwice:
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    Append("logs/app.log", "line 2\n");
                    for (const char* to : {"/app.log.1", "/app.log.2"}) {
                        fs::rename(app, app + ".tmp");
                        fs::copy_file(app + ".tmp", old + to);
                        fs::remove(app + ".tmp");
                        Append("logs/app.log", to[9] == '1' ? "line 3\n" : "line 4\n");
                    }
                },
            };
            break;
        case kCopiedInPieces:
            // renamecopy twice within a pass, the second copy seen half made (the renamed file beside
            // it read whole), then made whole
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    fs::rename(app, app + ".tmp");
                    fs::copy_file(app + ".tmp", old + "/app.log.1");
                    fs::remove(app + ".tmp");
                    Append("logs/app.log", "line 2\nline 3\n");
                    fs::rename(app, app + ".tmp");
                    std::ofstream(old + "/app.log.2") << "line 2\n";
                    Append("logs/app.log", "line 4\n");
                },
                [&] {
                    std::ofstream(old + "/app.log.2", std::ios::app) << "line 3\n";
                    fs::remove(app + ".tmp");
                },
            };
            break;
        case kCopiedLate:
            // renamecopy on a busy host: the renamed file stays as it was for more passes than a
            // quiet file is waited for before its copy is begun, and the copy is seen half made
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    Append("logs/app.log", "line 2\n");
                    fs::rename(app, app + ".tmp");
                    Append("logs/app.log", "line 3\n");
                },
            };
            Idle(10);
            g_steps.push_back([&] {
                std::string data = ReadFile(app + ".tmp");
                std::ofstream(old + "/app.log.1") << data.substr(0, data.size() - 7);
            });
            g_steps.push_back([&] {
                std::string data = ReadFile(app + ".tmp");
                std::ofstream(old + "/app.log.1", std::ios::app) << data.substr(data.size() - 7);
                fs::remove(app + ".tmp");
            });
            break;
        case kRenameCopy:
            g_steps = {
                [&] { Append("logs/app.log", "line 1\n"); },
                [&] {
                    writer = fopen(app.c_str(), "a");
                    late("line 2\n");
                    fs::rename(app, app + ".tmp");
                    fs::copy_file(app + ".tmp", old + "/app.log.1");
                    fs::remove(app + ".tmp");
                    Append("logs/app.log", "line 3\n");
                    late("line 4\n");
                },
                [&] {
                    late("line 5\n");
                    fclose(writer);
                },
            };
            break;
        }
        Idle(12);
        OS_LogCollectorStart();
        std::vector<std::string> want;
        int n = shape == kTwice ? 8 : shape == kLate ? 6 : shape == kRenameCopy ? 5 : shape == kCopiedLate ? 3 : 4;
        for (int k = 1; k <= n; k++) want.push_back("line " + std::to_string(k));
        EXPECT_EQ(Lines(true), want);
        OS_LogCollectorEnd();
    }
}

// What the log's subfolders and its olddir hold when the collector begins was there before it (a
// collector started again after a kill knows nothing of what it read): logrotate's numbered shift
// there renames those files at the next rotation, and a rename is no sign of a new file. Nor is a
// folder another once it is reached by another path (an olddir logrotate's configuration names by
// a relative path, and a rename of the log into it shows by its own).
TEST_F(LorixCollectorTest, FilesThereBeforeTheStartStayReadWhenShifted) {
    namespace fs = std::filesystem;
    struct Restore {
        std::string conf = lorix_logrotate_conf;
        ~Restore() { lorix_logrotate_conf = conf; }
    } restore;
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "olddir elsewhere, named by a relative path" : "olddir below the log's folder");
        std::string old = elsewhere ? dir_ + "/elsewhere/old" : dir_ + "/logs/old";
        fs::remove_all(dir_ + "/logs");
        fs::remove_all(dir_ + "/elsewhere");
        fs::create_directories(old);
        fs::create_directories(dir_ + "/logs");
        lorix_logrotate_conf = dir_ + "/lr.conf";
        std::ofstream(lorix_logrotate_conf, std::ios::trunc)
            << (elsewhere ? dir_ + "/logs/app.log {\n  olddir ../elsewhere/old\n}\n" : std::string());
        chmod(lorix_logrotate_conf.c_str(), 0644);
        std::ofstream(old + "/app.log.1") << "line read before the start 1\n";
        std::ofstream(old + "/app.log.2") << "line read before the start 2\n";
        ASSERT_TRUE(past_tick(old + "/app.log.2"));
        std::string app = FollowFreshLog(false);
        g_step = 0;
        g_steps = {
            [&] { Append("logs/app.log", "line 1\n"); },
            [&] {
                Append("logs/app.log", "line 2\n");
                fs::rename(old + "/app.log.2", old + "/app.log.3");
                fs::rename(old + "/app.log.1", old + "/app.log.2");
                if (elsewhere) {
                    fs::rename(app, old + "/app.log.1");
                } else {
                    fs::copy_file(app, old + "/app.log.1");
                    fs::resize_file(app, 0);
                }
                Append("logs/app.log", "line 3\n");
            },
            [&] {
                Append("logs/app.log", "line 4\n");
                fs::rename(old + "/app.log.3", old + "/app.log.4");
            },
        };
        Idle(4);
        OS_LogCollectorStart();
        EXPECT_EQ(Lines(true), (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4"}));
        OS_LogCollectorEnd();
    }
}

// logrotate's `extension` keeps the log's extension at the end of its rotated names (app.1.log,
// app-20261217093000.log; addextension app.log.1.txt): a log rotated twice within a pass, the file
// between never followed, is read whole by those names. logrotate itself rotates, so the names are
// its own, compressed ones (delaycompress) included.
TEST_F(LorixCollectorTest, RotatedNamesThatKeepAnExtensionAreRead) {
    const char* lr = nullptr;
    for (const char* p : {"/usr/sbin/logrotate", "/usr/bin/logrotate", "/sbin/logrotate"})
        if (access(p, X_OK) == 0) lr = p;
    if (!lr) GTEST_SKIP() << "no logrotate";
    struct Restore {
        std::string conf = lorix_logrotate_conf;
        ~Restore() { lorix_logrotate_conf = conf; }
    } restore;
    const char* shapes[] = {"extension .log\n", "extension .log\n  dateext\n  dateformat -%Y%m%d%H%M%S\n",
                            "extension .log\n  compress\n  delaycompress\n", "addextension .txt\n"};
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        std::string app = FollowFreshLog();
        lorix_logrotate_conf = dir_ + "/lr.conf";
        std::ofstream(lorix_logrotate_conf, std::ios::trunc)
            << app << " {\n  rotate 9\n  create\n  " << shape << "}\n";
        chmod(lorix_logrotate_conf.c_str(), 0644);
        std::string state = dir_ + "/lr.state";
        std::filesystem::remove(state);
        auto rotate = [&] {
            std::string cmd = std::string(lr) + " -f -s '" + state + "' '" + lorix_logrotate_conf + "' 2>&1";
            ASSERT_EQ(system(cmd.c_str()), 0);
        };
        bool dated = strstr(shape, "dateext") != nullptr;
        g_step = 0;
        g_steps = {
            [&] { Append("logs/app.log", "line 1\n"); },
            [&] {
                Append("logs/app.log", "line 2\n");
                rotate();
                Append("logs/app.log", "line 3\nline 4\n");
                if (dated) sleep(1);  // (a name of its own for the second)
                rotate();
                Append("logs/app.log", "line 5\n");
            },
        };
        Idle(6);
        OS_LogCollectorStart();
        EXPECT_EQ(Lines(true), (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5"}));
        OS_LogCollectorEnd();
    }
}

// One log never holds the collector: a log that grows by far more than a pass reads is read in
// slices, the other logs' lines alerted by the next pass meanwhile; a hole of a terabyte is passed
// over, not read, in the followed log and in a rotated file that appears beside another (whose end,
// past the hole, is not digested byte by byte either).
TEST_F(LorixCollectorTest, AHugeLogIsReadInSlicesBesideTheOthers) {
    namespace fs = std::filesystem;
    Write("big.log", "");
    Write("small.log", "");
    Write("holed.log", "");
    Write("side.log", "");
    lorix_pass_budget = 64 << 10;
    Start(kDecoder, kRules, Localfile("big.log") + Localfile("holed.log") + Localfile("side.log") + Localfile("small.log"));
    std::string big;
    for (int k = 0; k < 5000; k++) big += "line big " + std::to_string(k) + std::string(100, 'x') + "\n";
    size_t small_seen_at = 0, big_then = 0;
    auto count = [](const char* prefix) {
        size_t n = 0;
        for (const Alert& a : alerts) n += a.rule == 10 && a.log.rfind(prefix, 0) == 0;
        return n;
    };
    g_steps = {
        [&] {
            Append("big.log", big);
            Append("small.log", "line small\n");
            ASSERT_EQ(truncate((dir_ + "/holed.log").c_str(), 1ll << 40), 0);
            Append("holed.log", "line after the hole\n");
            Append("side.log.1", "");
            ASSERT_EQ(truncate((dir_ + "/side.log.1").c_str(), 1ll << 40), 0);
            Append("side.log.1", "line beside after the hole\n");
        },
        [&] {
            small_seen_at = count("line small");
            big_then = count("line big");
        },
    };
    Idle(20);
    OS_LogCollectorStart();
    lorix_pass_budget = 64ull << 20;
    EXPECT_EQ(small_seen_at, 1u) << "the small log waited behind the big one";
    EXPECT_LT(big_then, 5000u) << "the big log was read whole in one pass";
    EXPECT_EQ(count("line big"), 5000u);
    EXPECT_EQ(count("line after the hole"), 1u);
    EXPECT_EQ(count("line beside after the hole"), 1u);
    fs::remove(dir_ + "/holed.log");
    fs::remove(dir_ + "/side.log.1");
}

// A line appended between two passes is alerted by the next pass, every pass.
// NUL bytes are not text: a writer that goes on at its own offset after a copy and truncation leaves
// a hole before its next line, and a line may carry one. Neither holds the reader up nor hides a line.
TEST_F(LorixCollectorTest, HolesAndNulBytesNeitherStallNorHideLines) {
    namespace fs = std::filesystem;
    std::string app = FollowFreshLog();
    auto write_at = [](const std::string& path, const std::string& text, uint64_t at) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    g_steps = {
        [&] { Append("logs/app.log", "line 1\nline 2\nline 3\n"); },
        [&] {
            uint64_t size = fs::file_size(app);
            fs::copy_file(app, app + ".1");
            fs::resize_file(app, 0);
            write_at(app, "line 4\n", size);  // at the writer's own offset
        },
        [&] { Append("logs/app.log", std::string("line 5 a\0b\nline 6\n", 18)); },
        [&] {
            fs::resize_file(app, fs::file_size(app) + 20000);  // a hole longer than a line may be
            Append("logs/app.log", "line 7\n");
        },
    };
    Idle(4);
    OS_LogCollectorStart();
    std::vector<std::string> want = {"line 1", "line 2", "line 3", "line 4", "line 5 ab", "line 6", "line 7"};
    EXPECT_EQ(Lines(), want);
    OS_LogCollectorEnd();
}

TEST_F(LorixCollectorTest, EachLineIsReadByTheNextPass) {
    Write("a.log", "");
    Start(kDecoder, kRules, Localfile("a.log"));
    std::vector<size_t> seen;
    for (int k = 1; k <= 6; k++)
        g_steps.push_back([&, k] {
            seen.push_back(alerts.size());
            Append("a.log", "line " + std::to_string(k) + "\n");
        });
    g_steps.push_back([&] { seen.push_back(alerts.size()); });
    OS_LogCollectorStart();
    std::vector<size_t> want = {0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(seen, want);
}

TEST_F(LorixCollectorTest, PartialLongDuplicateAndMissingFiles) {
    Write("a.log", "");
    Start(kDecoder, kRules, Localfile("a.log") + Localfile("a.log") + Localfile("missing.log"));
    std::string big = "line " + std::string(10000, 'x');
    g_steps = {
        [&] { Append("a.log", "line par"); },
        [&] {},
        [&] { Append("a.log", "tial\n" + big + "\nline after\n"); },
    };
    Idle(40);
    OS_LogCollectorStart();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[0].log, "line partial");
    EXPECT_EQ(alerts[1].log, big.substr(0, 5887));
    EXPECT_EQ(alerts[2].log, "line after");
    EXPECT_TRUE(HasError("Large message size"));
    EXPECT_TRUE(HasError("Duplicated log file given: '" + dir_ + "/a.log'."));
    EXPECT_TRUE(HasError("(1103): Unable to open file '" + dir_ + "/missing.log'."));

    EXPECT_TRUE(HasError("(1904): File not available, ignoring it: '" + dir_ + "/missing.log'."));
}

TEST_F(LorixCollectorTest, NothingToFollowIsFatal) {
    Start(kDecoder, kRules);
    EXPECT_THROW(OS_LogCollectorStart(), LorixFatal);
}

TEST_F(LorixCollectorTest, ReadersCutRecordsOfEachFormat) {
    std::filesystem::create_directories(dir_ + "/svc");
    for (const char* f : {"snort.log", "scan.gnmap", "mysql.log", "pg.log", "svc/current"}) Write(f, "");
    auto lf = [&](const char* fmt, const char* name) {
        return "<localfile><log_format>" + std::string(fmt) + "</log_format><location>" + dir_ + "/" + name +
               "</location></localfile>\n";
    };
    Start(kDecoder, std::string(kRules) + "<group name=\"all,\"><rule id=\"20\" level=\"1\"><match>^</match></rule></group>\n",
          lf("snort-full", "snort.log") + lf("nmapg", "scan.gnmap") + lf("mysql_log", "mysql.log") +
              lf("postgresql_log", "pg.log") + lf("djb-multilog", "svc/current"));
    g_steps = {[&] {
        Append("snort.log",
               "[**] [1:2003:8] SCAN probe [**]\n[Classification: Attempted Information Leak] [Priority: 2]\n"
               "12/12-10:00:01.123456 198.18.0.1:1234 -> 198.18.0.2:80\nTCP TTL:64\n\n"
               "[**] [1:1:1] PRE [**]\n[Priority: 3]\n12/12-10:00:02.000001 198.18.0.3 -> 198.18.0.4\n");
        Append("scan.gnmap", "# Nmap 7.93 scan\nHost: 198.18.0.5 (web)\tStatus: Up\n"
                             "Host: 198.18.0.5 (web)\tPorts: 22/open/tcp//ssh///, 80/closed/tcp//http///, 53/open/udp//domain///\n");
        Append("mysql.log", "short\n061105 11:38:39\t     1 Connect     root@localhost on\n\t\t      2 Query  select 1\n");
        Append("pg.log", "[2026-12-12 10:00:01.123 UTC] LOG:  connection received\n\tDETAIL:  host=x\n"
                         "[2026-12-12 10:00:02.123 UTC] LOG:  disconnection\n");
        Append("svc/current", "@400000005f5e0a0b1a2b3c4d hello from djb\nnot a djb line\n");
    }};
    Idle(2);
    OS_LogCollectorStart();
    std::vector<std::string> logs;
    std::string djb_program;
    for (const Alert& a : alerts) {
        if (a.log == "--MARK--") continue;
        logs.push_back(a.log);
        if (a.log == "hello from djb") djb_program = a.program;
    }
    std::vector<std::string> want = {
        "[**] [1:2003:8] SCAN probe [**] [Classification: Attempted Information Leak] [Priority: 2] "
        "198.18.0.1:1234 -> 198.18.0.2:80",
        "[**] [1:1:1] PRE [**] [Classification: Preprocessor] [Priority: 3] 198.18.0.3 -> 198.18.0.4",
        "Host: 198.18.0.5 (web), open ports: 22(tcp) 53(udp)",
        "MySQL log: 061105 11:38:39 1 Connect     root@localhost on",
        "MySQL log: 061105 11:38:39 2 Query  select 1",
        "[2026-12-12 10:00:01.123 UTC] LOG:  connection received DETAIL:  host=x",
        "[2026-12-12 10:00:02.123 UTC] LOG:  disconnection",
        "hello from djb",
    };
    EXPECT_EQ(logs, want);
    EXPECT_EQ(djb_program, "svc");
}

// A stop asked before or during the start stays asked: the start never clears it, and the collector
// returns at its first test. The host's own stop test ends it the same way.
int g_host_stop_after = -1;
int host_stop(void*) {
    if (g_host_stop_after > 0) {
        --g_host_stop_after;
        return 0;
    }
    return g_host_stop_after == 0;
}

TEST_F(LorixCollectorTest, StopsAskedAtAnyMomentAreKept) {
    Write("a.log", "");
    const struct {
        bool before_start;
        int host_stop_after;  // tests of the host's hook that answer "go on"; -1: no hook
    } cases[] = {{true, -1}, {false, 0}, {false, 3}};
    for (const auto& c : cases) {
        OS_ResetStopThread();
        if (c.before_start) OS_StopThread();
        Start(kDecoder, kRules, Localfile("a.log"));
        g_host_stop_after = c.host_stop_after;
        lorix_stop_requested = c.host_stop_after >= 0 ? host_stop : nullptr;
        g_steps.clear();
        g_step = 0;
        Idle(1000);  // without a stop the collector would run these passes and then stop itself
        OS_LogCollectorStart();
        EXPECT_LT(g_step, 5u) << c.before_start << " " << c.host_stop_after;
        lorix_stop_requested = nullptr;
        OS_LogCollectorEnd();
    }
    OS_ResetStopThread();
}

// Rotation sequences the rotation hunter found (rotation_hunt.py, seeds kept by name), replayed at
// every placement within the collector's passes: each operation happens at one of the points where
// another process may change the files (a pass begins, a file has been checked, a reader has cut its
// first line, a look at the name, before the files beside it are listed and between them), in
// order, the writer appending numbered lines after each. Judged as the hunter judges: every line exactly once, except those in
// the file when it was truncated without a copy, which no look may have seen (once or not at all).
// The operations and their order among the points are fixed; a placement's failure names its points.
namespace {

// kRenameOnly leaves the writer on the renamed file until a kReopen (a logger told late);
// kReplaceBehind replaces the file by a copy taken three lines before the writer reopened.
// logrotate's renamecopy into an olddir elsewhere, step by step: kRenameTmp renames the log to
// app.log.tmp and creates a new one (the writer goes on in the .tmp until a kReopen), kCopyTmp
// copies the .tmp to olddir/app.log.1, kRemoveTmp removes it.
// kCopyAside copies the log to a name of no rotated file's shape (a tick of the file system's clock
// before what follows), kCopyOver renames that copy over the log and reopens: what the writer wrote
// between is the host's loss.
// copytruncate into a subfolder of the log's folder that no configuration names, in two steps:
// kCopySub copies the log to logs/old/app.log.<n> (a tick of the clock before what follows),
// kTruncateCopied truncates it: what the writer wrote between is the host's loss. kWrite only writes.
enum class Op {
    kRename, kRenameOnly, kReopen, kCopyTruncate, kTruncate, kReplace, kReplaceBehind, kRenameTmp, kCopyTmp,
    kRemoveTmp, kCopyAside, kCopyOver, kCopySub, kTruncateCopied, kWrite
};
struct Step {
    Op op;
    int lines;  // written after the operation (a refill for kTruncate)
};

struct Replay {
    std::string app;
    std::string old;  // logrotate's olddir (elsewhere)
    int fd = -1;
    int n = 0;           // the last number written
    int file_first = 1;  // the first number the file holds
    int seq = 0;
    int aside_n = 0;  // the last number written before kCopyAside
    int copied_n = 0;  // the last number written before kCopySub
    std::vector<int> maybe_lost;

    std::string line(int k) const {
        static const int pads[] = {0, 3, 40, 200, 1500};
        return "line " + std::to_string(k) + " " + std::string(pads[(k * 7) % 5], 'x') + ".\n";
    }
    void write(int count) {
        std::string s;
        for (int k = 0; k < count; k++) s += line(++n);
        ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void reopen() {
        if (fd >= 0) close(fd);
        fd = open(app.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    std::string aside() const { return app.substr(0, app.rfind('/')) + "/copy.tmp"; }
    std::string rotated() {
        seq++;
        return app + (seq % 2 ? "." : "-00") + std::to_string(seq);
    }
    void apply(const Step& s) {
        namespace fs = std::filesystem;
        switch (s.op) {
        case Op::kRename:
            fs::rename(app, rotated());
            reopen();
            file_first = n + 1;
            break;
        case Op::kRenameOnly:
            fs::rename(app, rotated());
            break;
        case Op::kReopen:
            reopen();
            file_first = n + 1;
            break;
        case Op::kCopyTruncate:
            fs::copy_file(app, rotated());
            fs::resize_file(app, 0);
            file_first = n + 1;
            break;
        case Op::kTruncate:
            for (int k = file_first; k <= n; k++) maybe_lost.push_back(k);
            fs::resize_file(app, 0);
            file_first = n + 1;
            break;
        case Op::kReplace: {
            std::string data = ReadFile(app);
            std::ofstream(app + ".tmp") << data;
            fs::rename(app + ".tmp", app);
            reopen();
            if (data.empty()) file_first = n + 1;
            break;
        }
        case Op::kReplaceBehind: {
            std::string data = ReadFile(app);
            write(3);  // into the file the copy replaces: read only if a look comes first
            for (int k = n - 2; k <= n; k++) maybe_lost.push_back(k);
            std::ofstream(app + ".tmp") << data;
            fs::rename(app + ".tmp", app);
            reopen();
            if (data.empty()) file_first = n + 1;
            break;
        }
        case Op::kRenameTmp:
            fs::rename(app, app + ".tmp");
            close(::open(app.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            break;
        case Op::kCopyTmp:
            fs::copy_file(app + ".tmp", old + "/app.log.1");
            break;
        case Op::kRemoveTmp:
            fs::remove(app + ".tmp");
            break;
        case Op::kCopyAside: {
            std::string data = ReadFile(app);
            std::ofstream(aside()) << data.substr(0, data.rfind('\n') + 1);
            aside_n = n;
            ASSERT_TRUE(past_tick(aside()));
            break;
        }
        case Op::kCopySub: {
            std::string sub = app.substr(0, app.rfind('/')) + "/old";
            fs::create_directories(sub);
            std::string to = sub + "/app.log." + std::to_string(++seq);
            fs::copy_file(app, to);
            copied_n = n;
            ASSERT_TRUE(past_tick(to));
            break;
        }
        case Op::kTruncateCopied:
            for (int k = copied_n + 1; k <= n; k++) maybe_lost.push_back(k);
            fs::resize_file(app, 0);
            file_first = n + 1;
            break;
        case Op::kWrite:
            break;
        case Op::kCopyOver:
            for (int k = aside_n + 1; k <= n; k++) maybe_lost.push_back(k);
            fs::rename(aside(), app);
            reopen();
            file_first = aside_n + 1;
            break;
        }
        write(s.lines);
    }
};

Replay* g_replay = nullptr;
const std::vector<Step>* g_script = nullptr;
std::vector<int> g_at;  // the point at which each step happens, in order
int g_point = 0;
size_t g_next = 0;
int g_idle = 0;
int g_pass = 0;  // the steps begin after the first pass, which reads the first lines

void replay_point() {
    if (g_pass == 0) {
        if (g_replay->n == 0) g_replay->write(8);
        return;
    }
    while (g_next < g_script->size() && g_at[g_next] == g_point) g_replay->apply((*g_script)[g_next++]);
    g_point++;
}

void replay_after_pass() {
    if (g_pass++ == 0) return;
    replay_point();
    if (g_next == g_script->size() && ++g_idle > 2) OS_StopThread();
}

}  // namespace

TEST_F(LorixCollectorTest, HuntedRotationsReplayedAtEveryPoint) {
    namespace fs = std::filesystem;
    const struct {
        const char* seed;
        std::vector<Step> steps;
        int points = 8;  // the steps are placed among the first points after the first lines are read
    } corpus[] = {
        // Three copytruncates within a fifth of a pass: the middle copy was not read.
        {"4005", {{Op::kCopyTruncate, 9}, {Op::kCopyTruncate, 9}, {Op::kCopyTruncate, 6}}},
        // A replace by a copy, a truncation refilled past the read position, then a copytruncate.
        {"4015", {{Op::kReplace, 5}, {Op::kTruncate, 12}, {Op::kCopyTruncate, 6}}},
        // A truncation refilled past the read position, copied and truncated 80 ms later.
        {"4023", {{Op::kReplace, 4}, {Op::kTruncate, 15}, {Op::kCopyTruncate, 6}}},
        // The same shapes found duplicates once the read-ahead of stdio met a truncation (5304).
        {"5304", {{Op::kRename, 4}, {Op::kTruncate, 6}, {Op::kReplace, 3}}},
        // Copied and truncated, then renamed before the writer reopened (6001): a look found no file
        // at the name, and the renamed file, truncated after the pass had checked it, was read on
        // from the old read position.
        {"6001", {{Op::kCopyTruncate, 4}, {Op::kRenameOnly, 3}, {Op::kReopen, 5}}},
        // Copied and truncated, replaced by a copy, that copy replaced by a copy of it, and the
        // second copy renamed away (9013): the first copy was never looked at, and the second was
        // read from its start though all it held before the first copy's lines had been read. All
        // of it before the files beside the log were listed: the second copy, read from its start,
        // holds what the followed file holds since its truncation, which its reader then read again.
        {"9013", {{Op::kCopyTruncate, 6}, {Op::kReplace, 5}, {Op::kReplace, 3}, {Op::kRename, 4}}},
        {"13103", {{Op::kRenameOnly, 3}, {Op::kReopen, 5}, {Op::kRename, 4}}},
        // Replaced by a copy taken while the writer went on, which was copied and truncated between
        // the look at the name and its open (19605): the second copy was read from its start
        // against the new stream, though all it held before the writer's reopen had been read
        // from the file the first copy replaced.
        {"19605", {{Op::kReplaceBehind, 4}, {Op::kCopyTruncate, 3}}},
        // The same copy renamed away before it was opened, its writer going on in it and reopening
        // late (20507): the name led nowhere for a pass, and the copy, found beside the log when the
        // name came back, was read from its start: the file it was taken from had been closed.
        {"20507", {{Op::kReplaceBehind, 4}, {Op::kRenameOnly, 3}, {Op::kReopen, 3}}},
        // logrotate's renamecopy into an olddir elsewhere, the writer told to reopen by postrotate
        // (e2e.log_olddir, and the rotation hunter once it did renamecopy step by step): the copy
        // of the followed file, lines written into it after its reader's last read, was found between
        // a look at the name and the list of the files beside it, and read on from the read position;
        // the followed file's reader then read those lines again.
        {"renamecopy", {{Op::kRenameTmp, 3}, {Op::kReopen, 2}, {Op::kCopyTmp, 1}, {Op::kRemoveTmp, 2}}},
        // The log replaced by a copy made before a pass began (under a name of no rotated file's
        // shape), the look at the name done, then that copy renamed beside the log before the next
        // look (9701): born before the last look, it was taken for a file that was there then, and
        // its lines were never read. It needs points in three passes.
        {"9701", {{Op::kCopyAside, 2}, {Op::kCopyOver, 5}, {Op::kRename, 3}}, 12},
        // copytruncate into a subfolder no configuration names, a pass beginning between the copy
        // and the truncation (9923): that pass's look, which lists the subfolders only once a
        // rotation is seen, took the copy for one made before it, and the look that followed the
        // truncation passed it over. It needs points in three passes.
        {"9923", {{Op::kWrite, 4}, {Op::kCopySub, 3}, {Op::kTruncateCopied, 5}}, 12},
    };
    // The olddir elsewhere is known only from logrotate's configuration.
    struct Restore {
        std::string conf = lorix_logrotate_conf;
        ~Restore() { lorix_logrotate_conf = conf; }
    } restore;
    lorix_logrotate_conf = dir_ + "/lr.conf";
    std::ofstream(lorix_logrotate_conf, std::ios::trunc)
        << dir_ << "/logs/app.log {\n  olddir " << dir_ << "/elsewhere/old\n  renamecopy\n}\n";
    chmod(lorix_logrotate_conf.c_str(), 0644);
    for (const auto& c : corpus) {
        std::vector<int> at(c.steps.size(), 0);
        int schedules = 0, failed = 0;
        for (;;) {
            Replay r;
            r.app = FollowFreshLog();
            r.old = dir_ + "/elsewhere/old";
            fs::remove_all(dir_ + "/elsewhere");
            fs::create_directories(r.old);
            r.reopen();
            g_replay = &r;
            g_script = &c.steps;
            g_at = at;
            g_next = 0;
            g_idle = 0;
            g_point = 0;
            g_pass = 0;
            g_steps.clear();
            lorix_after_pass = replay_after_pass;
            lorix_pass_wait_ms = 1;
            lorix_within_pass = replay_point;
            OS_LogCollectorStart();
            lorix_within_pass = nullptr;
            lorix_after_pass = run_step;
            OS_LogCollectorEnd();
            close(r.fd);
            std::map<int, int> seen;
            for (const Alert& a : alerts)
                if (a.rule == 10) seen[std::stoi(a.log.substr(5))]++;
            std::string bad;
            for (int k = 1; k <= r.n; k++) {
                bool may = std::find(r.maybe_lost.begin(), r.maybe_lost.end(), k) != r.maybe_lost.end();
                int got = seen.count(k) ? seen[k] : 0;
                if (got > 1 || (got == 0 && !may)) bad += " " + std::to_string(k) + "x" + std::to_string(got);
            }
            schedules++;
            if (!bad.empty() && failed++ < 5) {
                std::string where;
                for (int p : at) where += " " + std::to_string(p);
                ADD_FAILURE() << "seed " << c.seed << ", steps at points" << where << ": lines" << bad;
            }
            // The next placement: steps in order, each at a point not before the one before it.
            size_t k = at.size();
            while (k > 0 && at[k - 1] == c.points - 1) k--;
            if (k == 0) break;
            at[k - 1]++;
            for (size_t j = k; j < at.size(); j++) at[j] = at[k - 1];
        }
        EXPECT_EQ(failed, 0) << "seed " << c.seed << ": " << failed << " of " << schedules << " placements failed";
    }
}

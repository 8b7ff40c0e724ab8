#include "qvacore/zip.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace QvaCore;
using qvtest::ReadFile;
using qvtest::Shell;
using qvtest::TempDir;


// unzip and zipinfo, not our reader, check what the writer stored.
TEST(Zip, WriterEntriesAsUnzipSeesThem)
{
    TempDir d;
    std::string zip = (d.path / "pkg.zip").string();
    const time_t when = 1704164646; // even seconds: DOS times have a 2-second step
    CZipWriter w;
    ASSERT_TRUE(w.Open(zip)) << w.Error();
    CZipEntryOptions o;
    o.mode = 0640;
    o.mtime = when;
    o.comment = "settings of the agent";
    ASSERT_TRUE(w.AddText("Agent/settings.txt", "a=1\nb=2\n", o)) << w.Error();
    CZipEntryOptions bin;
    bin.mode = 0600;
    bin.mtime = when;
    ASSERT_TRUE(w.AddBuffer("Agent/db/blob.bin", std::string(70000, '\x01'), bin));
    fs::path src = d.path / "file.dat";
    std::ofstream(src) << "from disk";
    chmod(src.c_str(), 0751);
    ASSERT_TRUE(w.AddFile("Agent/file.dat", src.string()));
    ASSERT_TRUE(w.SetComment("package comment"));
    ASSERT_FALSE(fs::exists(zip)); // nothing under the final name before Close
    ASSERT_TRUE(w.Close()) << w.Error();

    int rc;
    std::string t = Shell("unzip -t " + zip, &rc);
    EXPECT_EQ(rc, 0) << t;
    EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;

    std::string info = Shell("zipinfo -v " + zip);
    char expectTime[64];
    struct tm tm;
    localtime_r(&when, &tm);
    strftime(expectTime, sizeof expectTime, "%Y %b %-d %H:%M:%S", &tm);
    auto entry = [&](const std::string& name) {
        size_t a = info.find("Central directory entry #");
        while (a != std::string::npos) {
            size_t b = info.find("Central directory entry #", a + 1);
            std::string part = info.substr(a, b == std::string::npos ? std::string::npos : b - a);
            if (part.find("  " + name + "\n") != std::string::npos)
                return part;
            a = b;
        }
        return std::string();
    };
    std::string s = entry("Agent/settings.txt");
    ASSERT_FALSE(s.empty()) << info;
    EXPECT_NE(s.find("Unix file attributes (100640 octal)"), std::string::npos) << s;
    EXPECT_NE(s.find(expectTime), std::string::npos) << expectTime << "\n" << s;
    EXPECT_NE(s.find("apparent file type:                             text"), std::string::npos) << s;
    EXPECT_NE(s.find("settings of the agent"), std::string::npos) << s;
    EXPECT_NE(s.find("compression sub-type (deflation):               maximum"), std::string::npos) << s;
    std::string b = entry("Agent/db/blob.bin");
    EXPECT_NE(b.find("Unix file attributes (100600 octal)"), std::string::npos) << b;
    EXPECT_NE(b.find("apparent file type:                             binary"), std::string::npos) << b;
    std::string f = entry("Agent/file.dat");
    EXPECT_NE(f.find("Unix file attributes (100751 octal)"), std::string::npos) << f;
    EXPECT_NE(info.find("package comment"), std::string::npos);
}

TEST(Zip, DirectoryRoundTripWithSkippedEntries)
{
    TempDir d;
    fs::path src = d.path / "src";
    fs::create_directories(src / "keep" / "deep");
    fs::create_directories(src / "skip");
    std::ofstream(src / "top.txt") << "top";
    std::ofstream(src / "keep" / "deep" / "x.bin") << std::string(5000, 'x');
    std::ofstream(src / "skip" / "hidden.txt") << "no";
    fs::create_symlink("/etc/passwd", src / "link");
    chmod((src / "top.txt").c_str(), 0604);

    std::vector<std::string> seen;
    auto cb = [](void* u, const std::string& rel) {
        static_cast<std::vector<std::string>*>(u)->push_back(rel);
        return rel == "/skip" ? GFZipActionSkip : GFZipActionAdd;
    };
    std::string zip = (d.path / "a.zip").string(), err;
    ASSERT_TRUE(Zip(zip, src.string(), cb, &seen, &err)) << err;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/skip/hidden.txt"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/keep/deep/x.bin"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/link"), 0);

    std::string list = Shell("unzip -Z1 " + zip);
    EXPECT_EQ(list.find("hidden"), std::string::npos) << list;
    EXPECT_EQ(list.find("link"), std::string::npos) << list;

    fs::path out = d.path / "out";
    fs::create_directory(out);
    std::vector<std::string> names;
    auto ucb = [](void* u, const CZipEntry& e) {
        static_cast<std::vector<std::string>*>(u)->push_back(e.name);
        return true;
    };
    ASSERT_TRUE(Unzip(zip, out.string(), ucb, &names, &err)) << err;
    EXPECT_EQ(ReadFile(out / "top.txt"), "top");
    EXPECT_EQ(ReadFile(out / "keep" / "deep" / "x.bin"), std::string(5000, 'x'));
    struct stat st;
    ASSERT_EQ(stat((out / "top.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);

    // A callback that says stop ends the extraction with a failure.
    fs::path out2 = d.path / "out2";
    fs::create_directory(out2);
    EXPECT_FALSE(Unzip(zip, out2.string(), [](void*, const CZipEntry&) { return false; }, nullptr, &err));
    EXPECT_FALSE(Zip((d.path / "b.zip").string(), src.string(), [](void*, const std::string&) { return GFZipActionStop; },
                     nullptr, &err));
}

// Archives made by Python's zipfile with names that would escape the target are refused whole.
TEST(Zip, UnsafeNamesAreRefusedBeforeWriting)
{
    TempDir d;
    const char* names[] = {"../x", "a/../../x", "/abs/x", "a/..", "..\\\\x"};
    for (const char* bad : names) {
        fs::path work = d.path / "w";
        fs::remove_all(work);
        fs::create_directories(work / "target");
        std::string zip = (work / "bad.zip").string();
        Shell("/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
            "z.writestr(\"first.txt\",\"ok\"); z.writestr(zipfile.ZipInfo(sys.argv[2]),\"evil\"); z.close()' " +
            zip + " '" + bad + "'");
        ASSERT_TRUE(fs::exists(zip)) << bad;
        std::string err;
        EXPECT_FALSE(Unzip(zip, (work / "target").string(), nullptr, nullptr, &err)) << bad;
        EXPECT_NE(err.find("unsafe entry name"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(work / "target")) << bad;
        EXPECT_FALSE(fs::exists(work / "x")) << bad;
    }
    // Links (and other special files) recorded by a Unix zipper are refused whole too.
    {
        fs::path work = d.path / "links";
        fs::create_directories(work / "target");
        std::string zip = (work / "link.zip").string();
        Shell("/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
              "z.writestr(\"first.txt\",\"ok\"); i=zipfile.ZipInfo(\"passwd\"); i.create_system=3; "
              "i.external_attr=0o120777<<16; z.writestr(i,\"/etc/passwd\"); z.close()' " + zip);
        std::string err;
        EXPECT_FALSE(Unzip(zip, (work / "target").string(), nullptr, nullptr, &err));
        EXPECT_NE(err.find("is not a file or directory"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(work / "target"));
    }
    EXPECT_TRUE(IsSafeZipEntryName("Agent/a..b/c.txt"));
    EXPECT_TRUE(IsSafeZipEntryName("dir/"));
}

// Names with control characters: an archive holding one is refused whole, and one is never archived
// (python's zipfile lists what was written).
TEST(Zip, ControlCharactersInNames)
{
    TempDir d;
    for (const char* name : {"a\\nb.txt", "dir/tab\\t.txt", "del\\x7f.txt", "cr\\r.txt", "esc\\x1b/x.txt"}) {
        SCOPED_TRACE(name);
        const fs::path work = d.path / "refused";
        fs::remove_all(work);
        fs::create_directories(work / "target");
        const std::string zip = (work / "c.zip").string();
        Shell(std::string("/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
                          "z.writestr(\"first.txt\",\"ok\"); z.writestr(\"") +
              name + "\",\"x\"); z.close()' " + zip);
        std::string err;
        EXPECT_FALSE(Unzip(zip, (work / "target").string(), nullptr, nullptr, &err));
        EXPECT_NE(err.find("unsafe entry name"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(work / "target"));
    }
    const fs::path src = d.path / "src";
    fs::create_directories(src / "kept" / "line\nfolder");
    std::ofstream(src / "kept" / "plain.txt") << "plain";
    std::ofstream(src / "kept" / "new\nline.txt") << "bad";
    std::ofstream(src / "kept" / "line\nfolder" / "inner.txt") << "bad";
    const std::string zip = (d.path / "out.zip").string();
    std::string err;
    ASSERT_TRUE(Zip(zip, src.string(), nullptr, nullptr, &err)) << err;
    const std::string names =
        Shell("/usr/bin/python3 -c 'import zipfile,sys; print(repr(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' " + zip);
    EXPECT_EQ(names, "['kept/', 'kept/plain.txt']\n");
}

// Files never come out group- or world-writable, nor set-id, whatever the archive recorded.
TEST(Zip, ExtractedModesLoseGroupAndOtherWrite)
{
    TempDir d;
    std::string zip = (d.path / "modes.zip").string();
    Shell("/usr/bin/python3 -c 'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],\"w\")\n"
          "for n,m in ((\"wide\",0o777),(\"rw\",0o666),(\"suid\",0o4755),(\"plain\",0o640)):\n"
          " i=zipfile.ZipInfo(n); i.create_system=3; i.external_attr=(0o100000|m)<<16; z.writestr(i,n)\n"
          "z.close()' " + zip);
    fs::create_directory(d.path / "out");
    std::string err;
    ASSERT_TRUE(Unzip(zip, (d.path / "out").string(), nullptr, nullptr, &err)) << err;
    for (const auto& [name, mode] : {std::pair<const char*, unsigned>{"wide", 0755}, {"rw", 0644}, {"suid", 0755},
                                     {"plain", 0640}}) {
        struct stat st;
        ASSERT_EQ(stat((d.path / "out" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

TEST(Zip, BadInputsAreErrors)
{
    TempDir d;
    std::string err;
    std::ofstream(d.path / "junk.zip") << "not a zip archive at all";
    EXPECT_FALSE(Unzip((d.path / "junk.zip").string(), d.path.string(), nullptr, nullptr, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(Unzip((d.path / "missing.zip").string(), d.path.string(), nullptr, nullptr, &err));
    CZipWriter w;
    // libzip opens lazily: the missing directory shows when the archive is written.
    EXPECT_FALSE(w.Open((d.path / "no" / "such" / "dir.zip").string()) && w.AddText("a", "b") && w.Close());
    EXPECT_FALSE(w.Error().empty());
    EXPECT_FALSE(w.AddText("a", "b"));
}

#include "qvacore/zip.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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

// An entry streamed from a reader: read in the pieces the reader gives (short ones too) when the
// archive is closed; python's zipfile finds the same bytes. A reader that fails to open or breaks
// off with an error fails the archive's close, and nothing stands under its name.
TEST(Zip, ReaderEntriesAreStreamedWhole)
{
    struct Reader : CZipEntryReader {
        std::string data;
        size_t at = 0, piece = 0, failAt = std::string::npos;
        bool openFails = false;
        int* opens = nullptr;
        bool Open() override
        {
            ++*opens;
            at = 0;
            return !openFails;
        }
        int64_t Read(void* buf, size_t len) override
        {
            if (at >= failAt)
                return -1;
            size_t n = std::min({len, piece, data.size() - at});
            std::memcpy(buf, data.data() + at, n);
            at += n;
            return static_cast<int64_t>(n);
        }
        void Close() override {}
    };
    std::string data;
    for (uint32_t i = 0; data.size() < (3u << 20); i++)
        data += std::to_string(i * 2654435761u) + (i % 7 ? "|row\n" : std::string(1, char(i)));
    struct Case {
        const char* what;
        size_t piece, failAt;
        bool openFails, closes;
    } cases[] = {
        {"pieces of 1,000 bytes", 1000, std::string::npos, false, true},
        {"pieces larger than the archive asks for", size_t(1) << 24, std::string::npos, false, true},
        {"a read error midway", 4096, 1u << 20, false, false},
        {"an open that fails", 4096, std::string::npos, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string zip = (d.path / "pkg.zip").string();
        int opens = 0;
        auto reader = std::make_unique<Reader>();
        reader->data = data;
        reader->piece = c.piece;
        reader->failAt = c.failAt;
        reader->openFails = c.openFails;
        reader->opens = &opens;
        CZipWriter w;
        ASSERT_TRUE(w.Open(zip)) << w.Error();
        ASSERT_TRUE(w.AddText("Agent/a.txt", "before"));
        ASSERT_TRUE(w.AddReader("Agent/db.bin", std::move(reader))) << w.Error();
        EXPECT_EQ(opens, 0);  // read when the archive is written, not before
        EXPECT_EQ(w.Close(), c.closes) << w.Error();
        if (!c.closes) {
            EXPECT_FALSE(fs::exists(zip));
            continue;
        }
        EXPECT_EQ(opens, 1);
        std::ofstream(d.path / "expected.bin", std::ios::binary) << data;
        int rc = 0;
        const std::string out =
            Shell("/usr/bin/python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                  "print(z.testzip(), z.read(sys.argv[3]) == open(sys.argv[2], \"rb\").read(), "
                  "z.getinfo(sys.argv[3]).compress_type)' " +
                      zip + " " + (d.path / "expected.bin").string() + " Agent/db.bin",
                  &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "None True 8\n");
    }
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

// A name means one thing: UTF-8 when its entry is flagged UTF-8 (and then it must be valid UTF-8),
// code page 437 otherwise. Python's zipfile reads each archive; every name it reads is the name on
// disk, and an archive it cannot read (a flagged name that is not UTF-8) is refused whole.
TEST(Zip, NamesMeanWhatTheirFlagSays)
{
    TempDir d;
    const fs::path tool = d.path / "names.py";
    std::ofstream(tool) << R"PY(import os, struct, sys, zipfile, zlib

def build(path, raw, flagged, unicode_field):
    entries = [(b"first.txt", False, b""), (raw, flagged, unicode_field)]
    out, central = bytearray(), bytearray()
    for name, flag, extra in entries:
        data = b"" if name.endswith(b"/") else name + b"\n"
        crc = zlib.crc32(data)
        offset = len(out)
        bits = 0x800 if flag else 0
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, bits, 0, 0, 0x5C21, crc, len(data), len(data),
                           len(name), 0) + name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x314, 20, bits, 0, 0, 0x5C21, crc, len(data),
                               len(data), len(name), len(extra), 0, 0, 0, 0o100644 << 16, offset) + name + extra
    start = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start, 0)
    open(path, "wb").write(out)

def read(path):
    try:
        names = [n.encode() for n in zipfile.ZipFile(path).namelist()]
    except Exception:
        return None
    out = set(names)
    for n in names:
        parts = n.rstrip(b"/").split(b"/")
        out |= {b"/".join(parts[:i]) + b"/" for i in range(1, len(parts))}
    return sorted(out)

def tree(root):
    out = []
    for top, dirs, files in os.walk(os.fsencode(root)):
        rel = os.path.relpath(top, os.fsencode(root))
        pre = b"" if rel == b"." else rel + b"/"
        out += [pre + f for f in files] + [pre + d + b"/" for d in dirs]
    return sorted(out)

cmd, path = sys.argv[1], sys.argv[2]
if cmd == "build":
    raw = bytes.fromhex(sys.argv[3])
    field = b""
    if sys.argv[5] == "1":
        second = "second.txt".encode()
        body = b"\x01" + struct.pack("<I", zlib.crc32(raw)) + second
        field = struct.pack("<HH", 0x7075, len(body)) + body
    build(path, raw, sys.argv[4] == "1", field)
else:
    names = read(path)
    print("unreadable" if names is None else repr(names))
    if len(sys.argv) > 3:
        print(repr(tree(sys.argv[3])))
)PY";
    struct Case {
        const char* hex;
        bool flagged;
        bool secondName; // a Unicode path field that names the entry a second time
        bool refused;
    };
    const Case cases[] = {
        {"384724c18c2f6c6962302f72756c657334312e736f", false, false, false}, // "8G$" overlong "/lib0/rules41.so"
        {"6f766572c0af736c617368", false, false, false},                     // overlong '/', unflagged
        {"6f766572c0af736c617368", true, false, true},                       // overlong '/', flagged
        {"c0aec0ae2f78", false, false, false},                               // overlong "..", unflagged
        {"c0aec0ae2f78", true, false, true},                                 // overlong "..", flagged
        {"e080ae2e2f78", true, false, true},                                 // three-byte overlong '.'
        {"737572eda0802e62696e", false, false, false},                       // a surrogate, unflagged
        {"737572eda0802e62696e", true, false, true},                         // a surrogate, flagged
        {"626164fffe", false, false, false},                                 // bytes no UTF-8 has
        {"626164fffe", true, false, true},
        {"636166c3a9", true, false, false},                                  // "café", flagged
        {"636166c3a9", false, false, false},                                 // the same bytes, unflagged
        {"f4908080", true, false, true},                                     // above U+10FFFF
        {"7472756e636174656de282", true, false, true},                       // a cut sequence
        {"64e96ae02f", false, false, false},                                 // a folder, unflagged Latin-1
        {"64e96ae02f", true, false, true},
        {"706c61696e2e747874", false, true, true},                           // a second name
        {"636166c3a9", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hex) + (c.flagged ? " flagged" : "") + (c.secondName ? " second name" : ""));
        const fs::path work = d.path / "w";
        fs::remove_all(work);
        fs::create_directories(work / "out");
        const std::string zip = (work / "n.zip").string();
        Shell("/usr/bin/python3 " + tool.string() + " build " + zip + " " + c.hex + (c.flagged ? " 1" : " 0") +
              (c.secondName ? " 1" : " 0"));
        ASSERT_TRUE(fs::exists(zip));
        std::string err;
        const bool ok = Unzip(zip, (work / "out").string(), nullptr, nullptr, &err);
        const std::string seen = Shell("/usr/bin/python3 " + tool.string() + " read " + zip + " " + (work / "out").string());
        const std::string python = seen.substr(0, seen.find('\n'));
        const std::string disk = seen.substr(seen.find('\n') + 1);
        if (c.refused) {
            EXPECT_FALSE(ok) << seen;
            EXPECT_TRUE(fs::is_empty(work / "out"));
            if (!c.secondName) {
                EXPECT_EQ(python, "unreadable");
            }
            continue;
        }
        ASSERT_TRUE(ok) << err;
        EXPECT_EQ(python + "\n", disk);
    }
}

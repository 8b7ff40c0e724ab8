#include "qvacore/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("files_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static void Make(const fs::path& p, const std::string& text, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

TEST_F(FilesTest, SecureRestrictsToTheOwnerAndNeverFollowsLinks) {
  fs::path tree = dir / "tree";
  Make(tree / "plain", "x", 0666);
  Make(tree / "sub" / "script", "#!/bin/sh\n", 0755);
  Make(tree / "sub" / "deeper" / "data", "y", 0644);
  Make(dir / "outside", "z", 0644);
  chmod(tree.c_str(), 0777);
  fs::create_symlink(dir / "outside", tree / "link");

  EXPECT_TRUE(QvaCore::SecureFileOrDirectory(tree.string(), true));
  EXPECT_EQ(Mode(tree), 0700u);
  EXPECT_EQ(Mode(tree / "plain"), 0600u);
  EXPECT_EQ(Mode(tree / "sub"), 0700u);
  EXPECT_EQ(Mode(tree / "sub" / "script"), 0700u);
  EXPECT_EQ(Mode(tree / "sub" / "deeper" / "data"), 0600u);
  EXPECT_EQ(Mode(dir / "outside"), 0644u);  // the link's target is untouched

  EXPECT_FALSE(QvaCore::SecureFileOrDirectory((tree / "link").string()));
  EXPECT_EQ(Mode(dir / "outside"), 0644u);
  EXPECT_FALSE(QvaCore::SecureFileOrDirectory((dir / "missing").string()));

  // Without recursion only the path itself changes.
  Make(dir / "flat" / "inner", "i", 0644);
  chmod((dir / "flat").c_str(), 0755);
  EXPECT_TRUE(QvaCore::SecureFileOrDirectory((dir / "flat").string()));
  EXPECT_EQ(Mode(dir / "flat"), 0700u);
  EXPECT_EQ(Mode(dir / "flat" / "inner"), 0644u);
}

// diff -r (GNU diffutils) compares the copy with its source.
TEST_F(FilesTest, CopyDirectoryKeepsOrReplaces) {
  fs::path src = dir / "src", dst = dir / "dst";
  Make(src / "lib" / "libicf.so", "new library", 0755);
  Make(src / "lib" / "nested" / "conf", "new conf", 0640);
  Make(src / "top", "new top", 0600);
  fs::create_symlink("lib/libicf.so", src / "current");
  Make(dst / "lib" / "libicf.so", "old library", 0755);

  QvaCore::CMappedFile running((dst / "lib" / "libicf.so").string());
  ASSERT_TRUE(running.IsOpen());

  EXPECT_TRUE(QvaCore::CopyDirectory(dst.string(), src.string(), false));
  EXPECT_EQ(Slurp(dst / "lib" / "libicf.so"), "old library");  // kept
  EXPECT_EQ(Slurp(dst / "lib" / "nested" / "conf"), "new conf");
  EXPECT_EQ(Mode(dst / "lib" / "nested" / "conf"), 0640u);
  EXPECT_EQ(fs::read_symlink(dst / "current"), "lib/libicf.so");
  EXPECT_NE(system(("diff -r --no-dereference " + src.string() + " " + dst.string() + " >/dev/null").c_str()), 0);

  EXPECT_TRUE(QvaCore::CopyDirectory(dst.string(), src.string(), true));
  EXPECT_EQ(system(("diff -r --no-dereference " + src.string() + " " + dst.string()).c_str()), 0);
  // The old file was replaced, not rewritten: its mapping still shows the old bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(running.Data()), running.Size()), "old library");

  EXPECT_TRUE(QvaCore::CopyDirectory((dir / "fresh").string(), src.string(), false));
  EXPECT_EQ(system(("diff -r --no-dereference " + src.string() + " " + (dir / "fresh").string()).c_str()), 0);
  EXPECT_FALSE(QvaCore::CopyDirectory((dir / "x").string(), (dir / "no-such-source").string(), true));
  for (auto& e : fs::recursive_directory_iterator(dst))
    EXPECT_EQ(e.path().string().find(".qvcopy"), std::string::npos) << e.path();
}

// The copies of several sizes, within one file system and from tmpfs, compared with cmp.
TEST_F(FilesTest, CopyDirectoryCopiesEveryByteAcrossFileSystems) {
  fs::path shm = fs::path("/dev/shm") / ("files_copy_" + std::to_string(getpid()));
  struct Source {
    fs::path root;
    bool available;
  };
  const Source sources[] = {{dir / "same", true}, {shm, fs::is_directory("/dev/shm")}};
  const long sizes[] = {0, 1, 65535, 65537, 3 * 1048576 + 1};
  for (const Source& source : sources) {
    if (!source.available) continue;
    fs::remove_all(source.root);
    fs::create_directories(source.root / "sub");
    for (long size : sizes) {
      std::string name = (source.root / "sub" / ("f" + std::to_string(size))).string();
      ASSERT_EQ(system(("head -c " + std::to_string(size) + " /dev/urandom > " + name).c_str()), 0);
    }
    fs::path target = dir / ("copy_of_" + source.root.filename().string());
    EXPECT_TRUE(QvaCore::CopyDirectory(target.string(), source.root.string(), true)) << source.root;
    for (long size : sizes) {
      std::string name = "sub/f" + std::to_string(size);
      EXPECT_EQ(system(("cmp " + (source.root / name).string() + " " + (target / name).string()).c_str()), 0)
          << source.root << " " << size;
      EXPECT_EQ(fs::file_size(target / name), static_cast<uintmax_t>(size));
    }
    if (source.root == shm) fs::remove_all(shm);
  }
}

TEST_F(FilesTest, RemoveDirectoryStaysInside) {
  Make(dir / "victim" / "a" / "b", "x", 0600);
  Make(dir / "keep" / "precious", "p", 0600);
  fs::create_directory_symlink(dir / "keep", dir / "victim" / "a" / "link");
  EXPECT_TRUE(QvaCore::RemoveDirectory((dir / "victim").string()));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(Slurp(dir / "keep" / "precious"), "p");
  EXPECT_TRUE(QvaCore::RemoveDirectory((dir / "victim").string()));
}

TEST_F(FilesTest, WriteFileAtomicAndReadBack) {
  fs::path f = dir / "state.bin";
  Make(f, "old", 0644);
  mode_t old = umask(0);
  std::string data("a\0b\nc", 5);
  EXPECT_TRUE(QvaCore::WriteFileAtomic(f.string(), data));
  umask(old);
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_FALSE(fs::exists(f.string() + ".tmp"));
  std::string back;
  EXPECT_TRUE(QvaCore::ReadFileToString(f.string(), &back));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(QvaCore::WriteFileAtomic((dir / "missing-dir" / "f").string(), "x"));
  EXPECT_FALSE(QvaCore::ReadFileToString((dir / "nothing").string(), &back));
  EXPECT_FALSE(QvaCore::ReadFileToString(dir.string(), &back));
}

TEST_F(FilesTest, MappedFile) {
  std::string text(100000, 'q');
  text[99999] = '!';
  Make(dir / "big", text, 0600);
  Make(dir / "empty", "", 0600);
  QvaCore::CMappedFile m;
  ASSERT_TRUE(m.Open((dir / "big").string()));
  ASSERT_EQ(m.Size(), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()), m.Size()), text);
  ASSERT_TRUE(m.Open((dir / "empty").string()));
  EXPECT_TRUE(m.IsOpen());
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.Open((dir / "missing").string()));
  EXPECT_FALSE(m.IsOpen());
  EXPECT_FALSE(m.Open(dir.string()));
}

}  // namespace

#include "qvacore/Util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(Util, TextHelpers) {
  EXPECT_EQ(QvaCore::ErrnoToString(ENOENT), strerror(ENOENT));
  EXPECT_FALSE(QvaCore::ErrnoToString(123456).empty());
  EXPECT_EQ(QvaCore::toString(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(QvaCore::toString(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(QvaCore::toString(0), "0");
  const uint8_t mac[] = {0x00, 0x1b, 0x21, 0xAB, 0xcd, 0xff};
  EXPECT_EQ(QvaCore::toHexString(mac, sizeof mac), "001b21abcdff");
  EXPECT_EQ(QvaCore::toHexString("", 0), "");
  EXPECT_EQ(QvaCore::ReplaceBars("a|b||c"), "a!b!!c");
  EXPECT_EQ(QvaCore::Format("%s-%05d", "x", 42), "x-00042");
  EXPECT_EQ(QvaCore::Format("%s", std::string(1000, 'y').c_str()).size(), 1000u);
  // Known SHA-256 of "abc".
  EXPECT_EQ(QvaCore::R("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Util, CutUrlCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h/", "http://h/"},
      {"see https://u@h:1/a@b then", "see https://h:1/a@b then"},
      {"http://a@b@h?x=1", "http://h?x=1"},
      {"x://h/?user=me&pass=1&PWD=2;key=3&api_key=4&mytoken=5&sig=6&keyboard=7", "x://h/?user=me&pass=&PWD=;key=&api_key=&mytoken=&sig=&keyboard=7"},
      {"http://h/p#pa%73sword=zz&b", "http://h/p#pa%73sword=&b"},
      {"http://h/?password", "http://h/?password"},
      {"\"http://u:p@h/?secret=s\" and <ftp://v:q@g>", "\"http://h/?secret=\" and <ftp://g>"},
      {"4010|qvm://u:pw@h:4119/|x|y", "4010|qvm://h:4119/|x|y"},
      {"no url: a@b ? password=1", "no url: a@b ? password=1"},
      {"http://h:80 failed for user@example", "http://h:80 failed for user@example"},
      {"://@", "://"},
      {"http://?password=&=", "http://?password=&="},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QvaCore::CutUrlCredentials(in), out) << in;
  // A value that is one URL: blanks belong to it.
  EXPECT_EQ(QvaCore::CutUrlCredentials("http://u:p w@h/?password=a b&c=d", ""), "http://h/?password=&c=d");
  EXPECT_TRUE(QvaCore::NamesSecret("qvm_proxy_ACCOUNT"));
  EXPECT_FALSE(QvaCore::NamesSecret("bypassWaasConnections"));
}

TEST(Util, IsIPv4Host) {
  struct {
    const char* text;
    bool ipv4;
  } cases[] = {
      {"198.18.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true}, {"010.1.1.1", true},
      {"256.1.1.1", false},   {"1.2.3", false},      {"1.2.3.4.5", false},      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},    {"1..3.4", false},     {"a.b.c.d", false},        {"", false},
      {"1.2.3.0004", false},  {"-1.2.3.4", false},   {"host.example", false},   {"1.2.3.4.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QvaCore::IsIPv4Host(c.text), c.ipv4) << c.text;
}

TEST(Util, BoundedCopyAndAppendNeverOverrun) {
  // Canaries around an 8-byte buffer catch any write past it.
  struct {
    char before[8];
    char buf[8];
    char after[8];
  } b;
  memset(&b, '#', sizeof b);

  EXPECT_EQ(QvaCore::StrCopy(b.buf, sizeof b.buf, "abc"), 3u);
  EXPECT_STREQ(b.buf, "abc");
  EXPECT_EQ(QvaCore::StrAppend(b.buf, sizeof b.buf, "defgh"), 8u);  // cut: 8 >= size
  EXPECT_STREQ(b.buf, "abcdefg");
  EXPECT_EQ(QvaCore::StrAppend(b.buf, sizeof b.buf, "xyz"), 10u);
  EXPECT_STREQ(b.buf, "abcdefg");
  EXPECT_EQ(QvaCore::StrCopy(b.buf, sizeof b.buf, "0123456789"), 10u);
  EXPECT_STREQ(b.buf, "0123456");
  EXPECT_EQ(QvaCore::StrCopy(b.buf, sizeof b.buf, nullptr), 0u);
  EXPECT_STREQ(b.buf, "");
  // An unterminated buffer counts as full and gets terminated by nothing it cannot hold.
  memset(b.buf, 'z', sizeof b.buf);
  QvaCore::StrAppend(b.buf, sizeof b.buf, "q");
  EXPECT_EQ(QvaCore::StrCopy(b.buf, 0, "abc"), 3u);
  for (char c : b.before) EXPECT_EQ(c, '#');
  for (char c : b.after) EXPECT_EQ(c, '#');

  char arr[4];
  QvaCore::StrCopy(arr, "toolong");
  EXPECT_STREQ(arr, "too");
}

TEST(Util, SplitArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(QvaCore::SplitArguments("-c \"/a b/in.xml\" -o \"/out.bin\""), (V{"-c", "/a b/in.xml", "-o", "/out.bin"}));
  EXPECT_EQ(QvaCore::SplitArguments("  a\t b  "), (V{"a", "b"}));
  EXPECT_EQ(QvaCore::SplitArguments("\"\" x"), (V{"", "x"}));
  EXPECT_EQ(QvaCore::SplitArguments("\"q\\\"uote\" ;rm"), (V{"q\"uote", ";rm"}));
  EXPECT_EQ(QvaCore::SplitArguments(""), V{});
}

TEST(Util, HostLookupsAndFlags) {
  EXPECT_EQ(QvaCore::LookupUID(0), "root");
  EXPECT_EQ(QvaCore::LookupGID(0), "root");
  EXPECT_EQ(QvaCore::LookupUID(4000000123u), "4000000123");
  EXPECT_EQ(QvaCore::GetPlatformString().rfind("Linux ", 0), 0u);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(QvaCore::SetInheritable(fds[0], true));
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(QvaCore::SetInheritable(fds[0], false));
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(QvaCore::SetInheritable(-1, true));
}

}  // namespace

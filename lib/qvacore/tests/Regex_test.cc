#include "qvacore/Regex.h"

#include <gtest/gtest.h>

namespace {

TEST(CRegex, ExtendedSyntaxAndGroups) {
  QvaCore::CRegex version("[(]([[:digit:]]+)[.]([[:digit:]]+)[.]([[:digit:]]+)[)]");
  ASSERT_TRUE(version.IsValid()) << version.GetError();
  EXPECT_EQ(version.GroupCount(), 3u);
  struct {
    const char* text;
    std::vector<std::string> groups;  // empty: no match
  } cases[] = {
      {"QVM Manager (9.0.1234)", {"(9.0.1234)", "9", "0", "1234"}},
      {"QVM (10.20.30) (1.2.3)", {"(10.20.30)", "10", "20", "30"}},
      {"QVM 9.0.1234", {}},
      {"QVM (9.0)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> groups;
    EXPECT_EQ(version.Matches(c.text, &groups), !c.groups.empty()) << c.text;
    if (!c.groups.empty()) {
      EXPECT_EQ(groups, c.groups) << c.text;
    }
  }

  // POSIX picks the longest of the leftmost matches, unlike backtracking engines.
  QvaCore::CRegex alt("a|ab|abc");
  size_t start = 0, len = 0;
  ASSERT_TRUE(alt.Find("xxabcd", &start, &len));
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(len, 3u);

  QvaCore::CRegex optional("^(x)?y$");
  std::vector<std::string> groups;
  ASSERT_TRUE(optional.Matches("y", &groups));
  EXPECT_EQ(groups, (std::vector<std::string>{"y", ""}));

  QvaCore::CRegex icase("^error: .*$", QvaCore::CRegex::IgnoreCase | QvaCore::CRegex::Newline);
  EXPECT_TRUE(icase.Matches("warning\nERROR: disk full\n"));

  QvaCore::CRegex bad("([unclosed");
  EXPECT_FALSE(bad.IsValid());
  EXPECT_FALSE(bad.GetError().empty());
  EXPECT_FALSE(bad.Matches("anything"));
}

}  // namespace

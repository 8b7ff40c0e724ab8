// CRegex: POSIX extended regular expressions (regcomp/regexec). A compiled object may be used by
// several threads at once.
#pragma once

#include <regex.h>

#include <string>
#include <string_view>
#include <vector>

namespace QvaCore {

class CRegex {
 public:
  enum Flags : int {
    None = 0,
    IgnoreCase = 1,  // REG_ICASE
    Newline = 2,     // REG_NEWLINE: '.' and bracket lists do not match a newline, ^ and $ match at lines
  };

  CRegex() = default;
  explicit CRegex(const std::string& pattern, int flags = None) { Compile(pattern, flags); }
  CRegex(const CRegex&) = delete;
  CRegex& operator=(const CRegex&) = delete;
  ~CRegex();

  // False with GetError set when the pattern is not a valid extended regular expression.
  bool Compile(const std::string& pattern, int flags = None);
  bool IsValid() const { return m_compiled; }
  const std::string& GetError() const { return m_error; }

  // Searches text for the first match. With groups: [0] the whole match, [i] group i ("" when the
  // group took no part). Text with a zero byte is searched up to that byte.
  bool Matches(std::string_view text, std::vector<std::string>* groups = nullptr) const;
  // Offsets of the first match: start and length of the whole match.
  bool Find(std::string_view text, size_t* start, size_t* length) const;

  // Number of groups in the pattern.
  size_t GroupCount() const { return m_compiled ? m_regex.re_nsub : 0; }

 private:
  regex_t m_regex{};
  bool m_compiled = false;
  std::string m_error;
};

}  // namespace QvaCore

#include "qvacore/Regex.h"

namespace QvaCore {

CRegex::~CRegex() {
  if (m_compiled) regfree(&m_regex);
}

bool CRegex::Compile(const std::string& pattern, int flags) {
  if (m_compiled) regfree(&m_regex);
  m_compiled = false;
  int cflags = REG_EXTENDED;
  if (flags & IgnoreCase) cflags |= REG_ICASE;
  if (flags & Newline) cflags |= REG_NEWLINE;
  int rc = regcomp(&m_regex, pattern.c_str(), cflags);
  if (rc != 0) {
    char buf[256];
    regerror(rc, &m_regex, buf, sizeof buf);
    m_error = buf;
    return false;
  }
  m_compiled = true;
  m_error.clear();
  return true;
}

bool CRegex::Matches(std::string_view text, std::vector<std::string>* groups) const {
  if (!m_compiled) return false;
  std::string s(text);
  std::vector<regmatch_t> m(m_regex.re_nsub + 1);
  if (regexec(&m_regex, s.c_str(), m.size(), m.data(), 0) != 0) return false;
  if (groups != nullptr) {
    groups->clear();
    for (const regmatch_t& g : m)
      groups->push_back(g.rm_so < 0 ? std::string()
                                    : s.substr(static_cast<size_t>(g.rm_so), static_cast<size_t>(g.rm_eo - g.rm_so)));
  }
  return true;
}

bool CRegex::Find(std::string_view text, size_t* start, size_t* length) const {
  if (!m_compiled) return false;
  std::string s(text);
  regmatch_t m{};
  if (regexec(&m_regex, s.c_str(), 1, &m, 0) != 0) return false;
  *start = static_cast<size_t>(m.rm_so);
  *length = static_cast<size_t>(m.rm_eo - m.rm_so);
  return true;
}

}  // namespace QvaCore

#include "qvacore/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "qvacore/Files.h"

namespace QvaCore {

std::atomic<CSettings*> CSettings::s_default{nullptr};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsBlank(s[b]) || s[b] == '\r')) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Trims blanks around a name but keeps a blank that a backslash escapes.
std::string TrimName(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) {
    size_t slashes = 0;
    while (e - 1 - slashes > b && s[e - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --e;
  }
  return s.substr(b, e - b);
}

// Escapes a key or group segment.
std::string EscapeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '=': case '[': case ']': case '\\': case '"':
        out += '\\';
        out += c;
        continue;
      case ' ':
        if (i == 0 || i + 1 == name.size()) out += '\\';
        out += c;
        continue;
      case ';': case '#':
        if (i == 0) out += '\\';
        out += c;
        continue;
      default:
        out += c;
    }
  }
  return out;
}

char Unescaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

std::string UnescapeName(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size())
      out += Unescaped(text[++i]);
    else
      out += text[i];
  }
  return out;
}

std::string EncodeValue(const std::string& value) {
  bool quote = !value.empty() &&
               (IsBlank(value.front()) || IsBlank(value.back()) || value.front() == '"');
  std::string out;
  if (quote) out += '"';
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (quote) out += '\\';
        out += '"';
        break;
      default: out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// Unescapes \n \r \t \\ \" and keeps any other backslash as written (hand-edited paths).
std::string UnescapeValue(const std::string& text, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < end) {
      char n = text[i + 1];
      if (n == 'n' || n == 'r' || n == 't' || n == '\\' || n == '"') {
        out += Unescaped(n);
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string DecodeValue(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && v.front() == '"') {
    // Quoted when the first unescaped quote after the opening one is the last character.
    size_t i = 1;
    while (i < v.size() && v[i] != '"') i += (v[i] == '\\' && i + 1 < v.size()) ? 2 : 1;
    if (i == v.size() - 1) return UnescapeValue(v, 1, i);
  }
  return UnescapeValue(v, 0, v.size());
}

// Position of the first character c that is not escaped by a backslash, or npos.
size_t FindUnescaped(const std::string& s, char c, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) return i;
  }
  return std::string::npos;
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f || c == '/') return false;
  return true;
}

bool IsDirectChild(const std::string& parent, const std::string& path, std::string* child) {
  std::string rest;
  if (parent.empty()) {
    rest = path;
  } else {
    if (path.size() <= parent.size() + 1 || path.compare(0, parent.size(), parent) != 0 ||
        path[parent.size()] != '/')
      return false;
    rest = path.substr(parent.size() + 1);
  }
  if (rest.empty()) return false;
  *child = rest.substr(0, rest.find('/'));
  return true;
}

bool StartsWithGroup(const std::string& path, const std::string& group) {
  return path == group || (path.size() > group.size() && path.compare(0, group.size(), group) == 0 &&
                           path[group.size()] == '/');
}

}  // namespace

CSettings::CSettings(const std::string& localFile, const std::string& globalFile)
    : m_localFile(localFile), m_globalFile(globalFile) {
  m_local.groups.push_back(Group{});
  m_global.groups.push_back(Group{});
  if (!LoadLayer(m_localFile, &m_local)) m_readFailed = true;
  if (!m_globalFile.empty()) LoadLayer(m_globalFile, &m_global);
}

CSettings::~CSettings() {
  Flush();
  CSettings* self = this;
  s_default.compare_exchange_strong(self, nullptr);
}

std::string CSettings::GlobalFileFor(const std::string& program) { return "/etc/" + program + ".conf"; }

CSettings* CSettings::Get() { return s_default.load(); }
CSettings* CSettings::Set(CSettings* settings) { return s_default.exchange(settings); }

bool CSettings::IsOk() const {
  std::lock_guard lock(m_lock);
  return !m_readFailed;
}

void CSettings::SetUmask(mode_t mask) {
  std::lock_guard lock(m_lock);
  m_umask = mask & 0777;
}

bool CSettings::LoadLayer(const std::string& path, Layer* layer) {
  std::string text;
  if (!ReadFileToString(path, &text)) return errno == ENOENT;
  std::istringstream in(text);
  Group* current = &layer->groups[0];
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trim(line);
    Line entry;
    if (t.empty() || t[0] == ';' || t[0] == '#') {
      entry.raw = line;
      current->lines.push_back(std::move(entry));
      continue;
    }
    if (t[0] == '[') {
      size_t close = FindUnescaped(t, ']', 1);
      std::string name;
      if (close != std::string::npos && NormaliseGroup(UnescapeName(t.substr(1, close - 1)), &name)) {
        current = FindGroup(*layer, name);
        if (current == nullptr) {
          layer->groups.push_back(Group{name, {}});
          current = &layer->groups.back();
        }
        continue;
      }
    }
    size_t eq = FindUnescaped(t, '=');
    if (eq == std::string::npos || eq == 0) {
      entry.raw = line;
      current->lines.push_back(std::move(entry));
      continue;
    }
    std::string key = UnescapeName(TrimName(t.substr(0, eq)));
    std::string value = DecodeValue(t.substr(eq + 1));
    bool replaced = false;
    for (Line& l : current->lines) {
      if (l.isEntry && l.key == key) {
        l.value = value;  // a repeated name: the later line wins
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    entry.isEntry = true;
    entry.key = std::move(key);
    entry.value = std::move(value);
    current->lines.push_back(std::move(entry));
  }
  return true;
}

bool CSettings::NormaliseGroup(const std::string& path, std::string* out) {
  std::string result;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(i, slash - i);
    if (seg.empty()) {
      if (i == 0 && slash == 0) {  // leading "/"
        i = 1;
        continue;
      }
      return false;
    }
    if (!ValidName(seg)) return false;
    if (!result.empty()) result += '/';
    result += seg;
    i = slash + 1;
    if (slash == path.size() - 1) return false;  // trailing "/"
  }
  *out = result;
  return true;
}

bool CSettings::SplitKey(const std::string& key, std::string* group, std::string* name) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) {
    *group = "";
    *name = key;
  } else {
    if (!NormaliseGroup(key.substr(0, slash), group)) return false;
    *name = key.substr(slash + 1);
  }
  return ValidName(*name);
}

CSettings::Group* CSettings::FindGroup(Layer& layer, const std::string& path) {
  for (Group& g : layer.groups)
    if (g.path == path) return &g;
  return nullptr;
}

const CSettings::Group* CSettings::FindGroup(const Layer& layer, const std::string& path) {
  for (const Group& g : layer.groups)
    if (g.path == path) return &g;
  return nullptr;
}

const std::string* CSettings::FindValue(const std::string& key) const {
  std::string group, name;
  if (!SplitKey(key, &group, &name)) return nullptr;
  for (const Layer* layer : {&m_local, &m_global}) {
    const Group* g = FindGroup(*layer, group);
    if (g == nullptr) continue;
    for (const Line& l : g->lines)
      if (l.isEntry && l.key == name) return &l.value;
  }
  return nullptr;
}

bool CSettings::Read(const std::string& key, std::string* value) const {
  std::lock_guard lock(m_lock);
  const std::string* v = FindValue(key);
  if (v == nullptr) return false;
  *value = *v;
  return true;
}

std::string CSettings::Read(const std::string& key, const std::string& defaultValue) const {
  std::string v;
  return Read(key, &v) ? v : defaultValue;
}

bool CSettings::ReadNumber(const std::string& key, long long* value, bool isSigned) const {
  std::string text;
  if (!Read(key, &text)) return false;
  text = Trim(text);
  if (text.empty()) return false;
  if (!isSigned && text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  long long n;
  if (isSigned) {
    n = strtoll(text.c_str(), &end, 10);
  } else {
    unsigned long long u = strtoull(text.c_str(), &end, 10);
    n = static_cast<long long>(u);
  }
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = n;
  return true;
}

bool CSettings::ReadBool(const std::string& key, long long* value) const {
  std::string text;
  if (!Read(key, &text)) return false;
  text = Trim(text);
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "yes" || text == "on") {
    *value = 1;
    return true;
  }
  if (text == "false" || text == "no" || text == "off") {
    *value = 0;
    return true;
  }
  return ReadNumber(key, value, true);
}

bool CSettings::Write(const std::string& key, const std::string& value) {
  std::string group, name;
  if (!SplitKey(key, &group, &name)) return false;
  std::lock_guard lock(m_lock);
  Group* g = FindGroup(m_local, group);
  if (g == nullptr) {
    m_local.groups.push_back(Group{group, {}});
    g = &m_local.groups.back();
  }
  size_t lastEntry = 0;
  bool anyEntry = false;
  for (size_t i = 0; i < g->lines.size(); ++i) {
    Line& l = g->lines[i];
    if (!l.isEntry) continue;
    if (l.key == name) {
      if (l.value != value) {
        l.value = value;
        m_dirty = true;
      }
      return true;
    }
    lastEntry = i;
    anyEntry = true;
  }
  Line entry;
  entry.isEntry = true;
  entry.key = name;
  entry.value = value;
  // New entries go after the group's last entry, ahead of trailing comments or blank lines.
  size_t at = anyEntry ? lastEntry + 1 : g->lines.size();
  g->lines.insert(g->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  m_dirty = true;
  return true;
}

bool CSettings::HasEntry(const std::string& key) const {
  std::lock_guard lock(m_lock);
  return FindValue(key) != nullptr;
}

bool CSettings::HasGroup(const std::string& path) const {
  std::string group;
  if (!NormaliseGroup(path, &group)) return false;
  if (group.empty()) return true;
  std::lock_guard lock(m_lock);
  for (const Layer* layer : {&m_local, &m_global})
    for (const Group& g : layer->groups)
      if (StartsWithGroup(g.path, group)) return true;
  return false;
}

std::vector<std::string> CSettings::GetEntries(const std::string& group) const {
  std::vector<std::string> names;
  std::string path;
  if (!NormaliseGroup(group, &path)) return names;
  std::lock_guard lock(m_lock);
  std::set<std::string> seen;
  for (const Layer* layer : {&m_local, &m_global}) {
    const Group* g = FindGroup(*layer, path);
    if (g == nullptr) continue;
    for (const Line& l : g->lines)
      if (l.isEntry && seen.insert(l.key).second) names.push_back(l.key);
  }
  return names;
}

std::vector<std::string> CSettings::GetGroups(const std::string& group) const {
  std::vector<std::string> names;
  std::string path;
  if (!NormaliseGroup(group, &path)) return names;
  std::lock_guard lock(m_lock);
  std::set<std::string> seen;
  for (const Layer* layer : {&m_local, &m_global}) {
    for (const Group& g : layer->groups) {
      std::string child;
      if (IsDirectChild(path, g.path, &child) && seen.insert(child).second) names.push_back(child);
    }
  }
  return names;
}

bool CSettings::DeleteEntry(const std::string& key, bool deleteGroupIfEmpty) {
  std::string group, name;
  if (!SplitKey(key, &group, &name)) return false;
  std::lock_guard lock(m_lock);
  Group* g = FindGroup(m_local, group);
  if (g == nullptr) return false;
  bool found = false;
  for (auto it = g->lines.begin(); it != g->lines.end(); ++it) {
    if (it->isEntry && it->key == name) {
      g->lines.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return false;
  m_dirty = true;
  if (!deleteGroupIfEmpty || group.empty()) return true;
  for (const Line& l : g->lines)
    if (l.isEntry) return true;
  for (const Group& other : m_local.groups)
    if (other.path != group && StartsWithGroup(other.path, group)) return true;
  for (auto it = m_local.groups.begin(); it != m_local.groups.end(); ++it) {
    if (it->path == group) {
      m_local.groups.erase(it);
      break;
    }
  }
  return true;
}

bool CSettings::DeleteGroup(const std::string& path) {
  std::string group;
  if (!NormaliseGroup(path, &group)) return false;
  std::lock_guard lock(m_lock);
  bool found = false;
  if (group.empty()) {
    found = !m_local.groups[0].lines.empty() || m_local.groups.size() > 1;
    m_local.groups.resize(1);
    m_local.groups[0].lines.clear();
  } else {
    for (auto it = m_local.groups.begin(); it != m_local.groups.end();) {
      if (StartsWithGroup(it->path, group)) {
        it = m_local.groups.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
  }
  if (found) m_dirty = true;
  return found;
}

bool CSettings::DeleteAll() {
  std::lock_guard lock(m_lock);
  m_local.groups.resize(1);
  m_local.groups[0].lines.clear();
  m_dirty = false;
  m_readFailed = false;
  return unlink(m_localFile.c_str()) == 0 || errno == ENOENT;
}

std::string CSettings::Serialise() const {
  std::ostringstream out;
  for (const Group& g : m_local.groups) {
    if (!g.path.empty()) {
      out << '[';
      size_t i = 0;
      while (i <= g.path.size()) {
        size_t slash = g.path.find('/', i);
        if (slash == std::string::npos) slash = g.path.size();
        if (i > 0) out << '/';
        out << EscapeName(g.path.substr(i, slash - i));
        i = slash + 1;
      }
      out << "]\n";
    }
    for (const Line& l : g.lines) {
      if (l.isEntry)
        out << EscapeName(l.key) << '=' << EncodeValue(l.value) << '\n';
      else
        out << l.raw << '\n';
    }
  }
  return out.str();
}

bool CSettings::Flush() {
  std::lock_guard lock(m_lock);
  if (!m_dirty) return true;
  if (m_readFailed) return false;
  if (!WriteFileAtomic(m_localFile, Serialise(), 0666 & ~m_umask)) return false;
  m_dirty = false;
  return true;
}

}  // namespace QvaCore

#include "qvacore/Util.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

namespace QvaCore {

std::string ErrnoToString(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not be the buffer.
  const char* text = strerror_r(err, buf, sizeof buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + toString(err);
  return text;
}

std::string toHexString(const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0f];
  }
  return out;
}

size_t Utf8SequenceLength(std::string_view text, size_t at, uint32_t* cp) {
  const unsigned c = static_cast<unsigned char>(text[at]);
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

std::string ReplaceBars(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '|') c = '!';
  return out;
}

bool IsIPv4Host(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == host.size();
    if (i >= host.size() || host[i] != '.') return false;
    ++i;
  }
}

std::string LookupUID(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && found->pw_name != nullptr) return found->pw_name;
  return toString(static_cast<uint64_t>(uid));
}

bool ParseIdText(const std::string& idText, uint32_t& id) {
  if (idText.empty() || idText.size() > 10 || idText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long long value = std::strtoull(idText.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  id = static_cast<uint32_t>(value);
  return true;
}

namespace {

// A reentrant look-up by id with a growing buffer: the entry's name, as a cache resolver wants it.
template <class Entry, class Lookup>
bool LookupName(const std::string& idText, std::string& name, size_t bufferSize, Lookup lookup) {
  uint32_t id = 0;
  if (!ParseIdText(idText, id)) {
    name.clear();
    return false;
  }
  Entry entry{};
  Entry* found = nullptr;
  std::vector<char> buf(bufferSize);
  int rc;
  while ((rc = lookup(id, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    name.clear();
    return false;
  }
  if (found != nullptr) {
    const char* text = nullptr;
    if constexpr (std::is_same_v<Entry, passwd>) text = found->pw_name;
    else text = found->gr_name;
    if (text) name = text;
  }
  return true;
}

}  // namespace

bool LookupUID(const std::string& /*host*/, const std::string& idText, std::string& name) {
  return LookupName<passwd>(idText, name, 4096, getpwuid_r);
}

bool LookupGID(const std::string& /*host*/, const std::string& idText, std::string& name) {
  return LookupName<group>(idText, name, 4095, getgrgid_r);
}

std::string LookupGID(gid_t gid) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(4096);
  while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && found->gr_name != nullptr) return found->gr_name;
  return toString(static_cast<uint64_t>(gid));
}

std::string GetPlatformString() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string R(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return toHexString(md, len);
}

bool NamesSecret(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"account", "password", "passwd", "passphrase", "secret", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A parameter's name as a server reads it: percent escapes and '+' decoded.
std::string DecodedName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return out;
}

bool NamesUrlSecret(std::string_view name) {
  std::string lower = DecodedName(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "pwd", "pw", "token", "key", "auth", "sig"})
    if (lower == word) return true;
  for (const char* word : {"token", "apikey", "api_key", "access_key", "signature"})
    if (lower.find(word) != std::string::npos) return true;
  return NamesSecret(lower);
}

}  // namespace

std::string CutUrlCredentials(std::string_view text, std::string_view stops) {
  std::string out(text);
  size_t at = 0;
  while ((at = out.find("://", at)) != std::string::npos) {
    const size_t host = at + 3;
    size_t end = stops.empty() ? std::string::npos : out.find_first_of(stops, host);
    if (end == std::string::npos) end = out.size();
    // The authority ends where the path, the query or the fragment begins; its user part at its
    // last '@', as the URL readers take it.
    size_t authority = out.find_first_of("/?#", host);
    if (authority == std::string::npos || authority > end) authority = end;
    size_t user = out.rfind('@', authority == 0 ? 0 : authority - 1);
    if (user != std::string::npos && user >= host && user < authority) {
      out.erase(host, user + 1 - host);
      end -= user + 1 - host;
      authority -= user + 1 - host;
    }
    // The parameters of the query and of the fragment: NAME=VALUE separated by '&' or ';'.
    size_t p = out.find_first_of("?#", authority);
    while (p != std::string::npos && p < end) {
      const size_t name = p + 1;
      size_t eq = out.find_first_of("=&;#", name);
      if (eq == std::string::npos || eq > end) eq = end;
      size_t next = out.find_first_of("&;#", eq < end && out[eq] == '=' ? eq + 1 : eq);
      if (next == std::string::npos || next > end) next = end;
      if (eq < end && out[eq] == '=' && NamesUrlSecret(std::string_view(out).substr(name, eq - name))) {
        out.erase(eq + 1, next - eq - 1);
        end -= next - eq - 1;
        next = eq + 1;
      }
      p = next < end ? next : std::string::npos;
    }
    at = authority;
  }
  return out;
}

size_t StrCopy(char* buf, size_t size, const char* src) {
  if (src == nullptr) src = "";
  size_t len = strlen(src);
  if (size == 0) return len;
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(buf, src, n);
  buf[n] = '\0';
  return len;
}

size_t StrAppend(char* buf, size_t size, const char* src) {
  if (src == nullptr) src = "";
  // A buffer that is not terminated within its size counts as full.
  size_t used = size == 0 ? 0 : strnlen(buf, size);
  if (used >= size) return size + strlen(src);
  return used + StrCopy(buf + used, size - used, src);
}

std::string FormatV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = FormatV(fmt, ap);
  va_end(ap);
  return out;
}

bool SetInheritable(int fd, bool inheritable) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return fcntl(fd, F_SETFD, flags) == 0;
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        cur += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inArg) args.push_back(std::move(cur));
      cur.clear();
      inArg = false;
    } else if (c == '"') {
      quoted = true;
      inArg = true;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(std::move(cur));
  return args;
}

}  // namespace QvaCore

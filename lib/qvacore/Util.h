// Small text, number and host helpers shared by the agent and the tools.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace QvaCore {

// The system's text for an error number ("No such file or directory"); never empty.
std::string ErrnoToString(int err);

// Decimal text of a number.
template <class T>
  requires std::is_integral_v<T>
std::string toString(T value) {
  if constexpr (std::is_signed_v<T>)
    return std::to_string(static_cast<long long>(value));
  else
    return std::to_string(static_cast<unsigned long long>(value));
}

// Lower-case hexadecimal text of bytes, two digits per byte, no separators.
std::string toHexString(const void* data, size_t len);
inline std::string toHexString(std::string_view bytes) { return toHexString(bytes.data(), bytes.size()); }
inline std::string toHexString(const std::vector<uint8_t>& bytes) {
  return toHexString(bytes.data(), bytes.size());
}

// The text with every '|' replaced by '!', so that it cannot break "|"-separated fields.
std::string ReplaceBars(std::string_view text);

// Length of the UTF-8 sequence of two to four bytes at text[at], with its code point in `cp`; 0 when
// it is not one by the standard's rules (overlong, a surrogate, above U+10FFFF, cut or malformed).
size_t Utf8SequenceLength(std::string_view text, size_t at, uint32_t* cp);

// True for dotted-quad IPv4 text: four decimal numbers 0-255, no blanks, no leading '+' or '-',
// at most three digits each.
bool IsIPv4Host(std::string_view host);

// The user name of a user id; the decimal id when the id has no name.
std::string LookupUID(uid_t uid);
// The user name of a decimal user id, as a resolver of name caches: false (name emptied) on a
// look-up error or an id that is not a number; true with the name unchanged when the id has no entry.
bool LookupUID(const std::string& host, const std::string& idText, std::string& name);
// The same for a decimal group id.
bool LookupGID(const std::string& host, const std::string& idText, std::string& name);
// A decimal user or group id: digits only, at most 4294967295.
bool ParseIdText(const std::string& idText, uint32_t& id);
// The group name of a group id; the decimal id when the id has no name.
std::string LookupGID(gid_t gid);

// "<system> <release> <machine>" of uname, e.g. "Linux 6.1.0-13-amd64 x86_64"; "Linux" when uname fails.
std::string GetPlatformString();

// A one-way text form of a secret for diagnostic output: the hexadecimal SHA-256 of the text. It lets
// support tell two secrets apart without the secret ever leaving the machine.
std::string R(std::string_view secret);

// Whether a name (of a setting, an attribute, a URL's parameter) says that its value is a secret: it
// names an account, a password, a pass phrase, a secret or a credential, in any case.
bool NamesSecret(std::string_view name);

// `text` with the credentials of every URL in it cut: the user part of each authority goes
// ("scheme://user:pw@host" gives "scheme://host"), and the value of each query or fragment parameter
// whose name, percent-decoded, says it holds a secret (NamesSecret, or a short form: pass, pwd, pw,
// passwd, token, key, auth, sig) is emptied. A URL runs from its "://" to the first of `stops`: blanks,
// quotes, angle brackets and the bar of an event's fields where a URL stands within a text; a settings
// value that is one URL passes none.
inline constexpr std::string_view kUrlStops = " \t\r\n\"<>|`";
std::string CutUrlCredentials(std::string_view text, std::string_view stops = kUrlStops);

// Bounded copy and append into a buffer of `size` bytes. Both never write past buf[size - 1], always
// leave buf zero-terminated (when size > 0) and cut the source short when it does not fit. They return
// the length the complete result would have had, so "result >= size" means the text was cut.
size_t StrCopy(char* buf, size_t size, const char* src);
size_t StrAppend(char* buf, size_t size, const char* src);
template <size_t N> size_t StrCopy(char (&buf)[N], const char* src) { return StrCopy(buf, N, src); }
template <size_t N> size_t StrAppend(char (&buf)[N], const char* src) { return StrAppend(buf, N, src); }

// printf into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Marks a descriptor as inherited across exec (true) or closed on exec (false). False on error.
bool SetInheritable(int fd, bool inheritable);

// Splits a command-line text into arguments: blanks separate, double quotes group (and are dropped),
// a backslash inside quotes escapes '"' and '\'. No shell expansion of any kind.
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace QvaCore

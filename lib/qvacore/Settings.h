// CSettings: the INI settings file.
//
// Keys are paths: "ListenPort" lies at the top level, "RelayServer/Enabled" in group "RelayServer",
// "A/B/Key" in group "A/B" (a leading "/" is allowed and means the same). Entry names may hold dots
// ("Trace.file_name"). The file looks like
//
//   ListenPort=4118
//   [RelayServer]
//   Enabled=1
//   [A/B]
//   Key="  leading blanks and a \"quote\"\nand a second line"
//
// Values are written plain when they can be: a value with a line break, tab, carriage return or
// backslash has those escaped (\n \t \r \\); a value that starts or ends with a blank or starts with a
// double quote is put in double quotes, inside which \" stands for a quote. Names escape '=', '[',
// ']', '\', '"', leading or trailing blanks and a leading ';' or '#' with a backslash. Lines
// starting with ';' or '#', and lines that are no entry, are kept as they are.
//
// An optional read-only lower layer (by convention "/etc/<program>.conf", see GlobalFileFor) answers
// reads for keys that the local file lacks; writes and deletes touch the local file only.
//
// Changes stay in memory until Flush (and the destructor flushes): the file is written to
// "<file>.tmp" with the permissions that the umask (077 by default) allows and renamed over the file,
// so a crash leaves either the old or the new file. A local file that exists but cannot be read is
// never overwritten. All operations are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace QvaCore {

class CSettings {
 public:
  explicit CSettings(const std::string& localFile, const std::string& globalFile = "");
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;
  ~CSettings();

  // "/etc/<program>.conf".
  static std::string GlobalFileFor(const std::string& program);

  // The process-wide default settings object (not owned). Set returns the previous one.
  static CSettings* Get();
  static CSettings* Set(CSettings* settings);

  const std::string& GetLocalFile() const { return m_localFile; }
  // False when the local file exists but could not be read (the object then refuses to flush).
  bool IsOk() const;
  // Permission bits taken away from the written file (and its ".tmp"); 077 by default.
  void SetUmask(mode_t mask);

  // Reads: false (output unchanged) when the key is absent or, for numbers, not a whole decimal number.
  // Booleans read "1", "true", "yes", "on" as true and "0", "false", "no", "off" as false (any case),
  // any other number as its truth value.
  bool Read(const std::string& key, std::string* value) const;
  std::string Read(const std::string& key, const std::string& defaultValue) const;
  std::string Read(const std::string& key, const char* defaultValue) const {
    return Read(key, std::string(defaultValue));
  }
  template <class T>
    requires std::is_integral_v<T>
  bool Read(const std::string& key, T* value) const {
    long long n = 0;
    if constexpr (std::is_same_v<T, bool>) {
      if (!ReadBool(key, &n)) return false;
      *value = n != 0;
      return true;
    } else {
      if (!ReadNumber(key, &n, std::is_signed_v<T>)) return false;
      if (n < static_cast<long long>(std::numeric_limits<T>::min()) && std::is_signed_v<T>) return false;
      if constexpr (sizeof(T) < sizeof(long long)) {
        if (std::is_signed_v<T> ? n > static_cast<long long>(std::numeric_limits<T>::max())
                                : static_cast<unsigned long long>(n) > std::numeric_limits<T>::max())
          return false;
      }
      *value = static_cast<T>(n);
      return true;
    }
  }
  long long ReadLong(const std::string& key, long long defaultValue) const {
    long long v = defaultValue;
    Read(key, &v);
    return v;
  }
  bool ReadBool(const std::string& key, bool defaultValue) const {
    bool v = defaultValue;
    Read(key, &v);
    return v;
  }

  // Writes: false when the key is not a valid path (empty name, empty group segment, a control
  // character other than tab, newline or carriage return).
  bool Write(const std::string& key, const std::string& value);
  bool Write(const std::string& key, const char* value) { return Write(key, std::string(value)); }
  template <class T>
    requires std::is_integral_v<T>
  bool Write(const std::string& key, T value) {
    if constexpr (std::is_same_v<T, bool>)
      return Write(key, std::string(value ? "1" : "0"));
    else
      return Write(key, std::to_string(value));
  }

  bool HasEntry(const std::string& key) const;
  bool HasGroup(const std::string& path) const;
  bool Exists(const std::string& path) const { return HasEntry(path) || HasGroup(path); }

  // Names of the entries directly in a group ("" is the top level), and of its direct subgroups, in
  // file order (local file first, then names that only the lower layer has).
  std::vector<std::string> GetEntries(const std::string& group = "") const;
  std::vector<std::string> GetGroups(const std::string& group = "") const;

  // Removes an entry of the local file; with deleteGroupIfEmpty a group left without entries and
  // subgroups goes too. False when the local file has no such entry.
  bool DeleteEntry(const std::string& key, bool deleteGroupIfEmpty = true);
  // Removes a group with all its entries and subgroups from the local file.
  bool DeleteGroup(const std::string& path);
  // Empties the local store and removes the local file.
  bool DeleteAll();

  // Writes pending changes (see the top of this file). True when nothing was pending.
  bool Flush();

 private:
  struct Line {
    bool isEntry = false;
    std::string key;    // entries: the decoded name
    std::string value;  // entries: the decoded value
    std::string raw;    // other lines: the text as read
  };
  struct Group {
    std::string path;  // "" for the top level, else "A/B"
    std::vector<Line> lines;
  };
  struct Layer {
    std::vector<Group> groups;  // groups[0] is the top level
  };

  bool ReadNumber(const std::string& key, long long* value, bool isSigned) const;
  bool ReadBool(const std::string& key, long long* value) const;
  const std::string* FindValue(const std::string& key) const;
  static bool SplitKey(const std::string& key, std::string* group, std::string* name);
  static bool NormaliseGroup(const std::string& path, std::string* out);
  static Group* FindGroup(Layer& layer, const std::string& path);
  static const Group* FindGroup(const Layer& layer, const std::string& path);
  static bool LoadLayer(const std::string& path, Layer* layer);
  std::string Serialise() const;

  const std::string m_localFile;
  const std::string m_globalFile;
  mutable std::mutex m_lock;
  Layer m_local;
  Layer m_global;
  bool m_dirty = false;
  bool m_readFailed = false;
  mode_t m_umask = 077;

  static std::atomic<CSettings*> s_default;
};

}  // namespace QvaCore

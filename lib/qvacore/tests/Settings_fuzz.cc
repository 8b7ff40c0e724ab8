// Any file parses, and what the store writes back reads back to the same entries.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "qvacore/Settings.h"

namespace {

void Collect(const QvaCore::CSettings& s, const std::string& group, std::map<std::string, std::string>* out,
             int depth) {
  if (depth > 16) return;
  std::string prefix = group.empty() ? "" : group + "/";
  for (const std::string& name : s.GetEntries(group)) {
    std::string value;
    (*out)[prefix + name] = s.Read(prefix + name, &value) ? value : "<unreachable>";
  }
  for (const std::string& sub : s.GetGroups(group)) Collect(s, prefix + sub, out, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qv_settings_fuzz_" + std::to_string(getpid()) + ".ini";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::map<std::string, std::string> first, second;
  {
    QvaCore::CSettings s(path);
    Collect(s, "", &first, 0);
    // Force a rewrite of the whole file without changing any entry: through an entry the input does
    // not hold, or the delete would take the input's own entry away.
    std::string marker = "qv_fuzz_marker";
    while (first.count(marker)) marker += "_";
    s.Write(marker, "1");
    s.DeleteEntry(marker);
    if (!s.Flush()) abort();
  }
  {
    QvaCore::CSettings s(path);
    Collect(s, "", &second, 0);
  }
  unlink(path.c_str());
  if (first != second) {
    fprintf(stderr, "settings changed across a rewrite\n");
    abort();
  }
  return 0;
}

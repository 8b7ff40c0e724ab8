// The component feed both update stand-ins read: a directory, file:// or https:// URL holding
//   index        one line a component: class type platform language region oem version package size sha256
//   index.p7s    the index's detached CMS signature (DER), checked against the CA file beside the library
//   packages/    the packages the index names ("<name>_merged.zip")
// TLS is not trusted for anything: the signature covers the index, the index the packages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icffeed {

struct Entry {
    int cls = 0, type = 0, platform = 0, language = 0, region = 0, oem = 0;
    std::string version;
    std::string package;  // relative to the feed root, "packages/..."
    uint64_t size = 0;
    std::string sha256;   // lower-case hex
};

struct Feed {
    std::string url;
    std::string index;      // the signed bytes
    std::string signature;  // DER
    std::vector<Entry> entries;
};

// Local: the package could not be written here (a full disk, a folder that does not take it).
enum class Error { None, Source, Signature, Format, Package, Local };

// The directory of the shared object that holds this code (with a trailing '/').
std::string OwnDirectory();

// Reads a file of the feed (relative path) into data.
bool Fetch(const std::string& url, const std::string& relative, std::string& data, std::string& error);
// Reads the index and its signature and verifies them with the CA file.
Error Load(const std::string& url, const std::string& caFile, Feed& feed, std::string& error);
// Parses index text; false on a malformed line.
bool ParseIndex(const std::string& text, std::vector<Entry>& entries, std::string& error);
// Fetches a package to `path` (written beside and renamed) and checks size and digest.
Error FetchPackage(const std::string& url, const Entry& entry, const std::string& path, std::string& error);
std::string Sha256Hex(const std::string& data);
// A version is digit groups separated by single dots ("3.6.2000"): it names a directory, so "." and
// ".." never pass.
bool IsVersion(const std::string& version);
// Dotted numeric versions: <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);
// A package path that stays inside the feed: "packages/<name>.zip", no "..", no '/' in name.
bool SafePackagePath(const std::string& path);

// Failure injection: lines of the file "<own directory>/<name>" as "key value" pairs; the value of a
// key, or empty when absent.
std::string Injected(const std::string& fileName, const std::string& key);

// The reason behind the last failing status of this thread ("<path>: <system error>"), kept so
// that the status message of that status says why.
void SetReason(long status, const std::string& why);
// The status's text, followed by ": " and its reason when it is this thread's last failing status.
const wchar_t* WithReason(long status, const wchar_t* text);

}  // namespace icffeed

#include "agent/core/InstalledSoftware.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/core/PlatformInfo.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/records.h"

namespace GFAgent {

namespace {

constexpr const char* kNoDate = "Jan 02 1970 12:00";

std::unique_ptr<QvaCore::CHostMetaData> NewRecord(const std::string& key)
{
    auto record = std::make_unique<QvaCore::CHostMetaData>();
    record->type = "installedSoftware";
    record->key = key;
    return record;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ParseU64(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno || *end)
        return false;
    value = v;
    return true;
}

std::string DateText(time_t when)
{
    tm local;
    char text[64];
    if (!localtime_r(&when, &local) || !std::strftime(text, sizeof text, "%b %d %Y %H:%M", &local))
        return kNoDate;
    return text;
}

void StripLineEnd(std::string& line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

}  // namespace

std::vector<SDpkgPackage> ParseDpkgStatus(const std::string& text)
{
    std::vector<SDpkgPackage> packages;
    SDpkgPackage current;
    std::string status, field;
    bool any = false;
    auto finish = [&] {
        // The state is the status field's third word.
        std::istringstream words(status);
        std::string want, error, state;
        words >> want >> error >> state;
        if (any && !current.package.empty() && !state.empty() && state != "not-installed" && state != "config-files")
            packages.push_back(current);
        current = {};
        status.clear();
        field.clear();
        any = false;
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        StripLineEnd(line);
        if (line.empty()) {
            finish();
            if (end == text.size())
                break;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            field.clear();  // a continuation line: only the first line of a field is kept
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        field = line.substr(0, colon);
        size_t start = line.find_first_not_of(" \t", colon + 1);
        std::string value = start == std::string::npos ? std::string() : line.substr(start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        any = true;
        if (field == "Package")
            current.package = value;
        else if (field == "Status")
            status = value;
        else if (field == "Architecture")
            current.architecture = value;
        else if (field == "Version")
            current.version = value;
        else if (field == "Maintainer")
            current.maintainer = value;
        else if (field == "Description")
            current.summary = value;
        else if (field == "Installed-Size") {
            uint64_t kib = 0;
            if (ParseU64(value, kib) && kib <= UINT64_MAX / 1024)
                current.installedSizeKiB = kib;
        }
        if (end == text.size()) {
            finish();
            break;
        }
    }
    return packages;
}

int FindParameter(const std::string& line, const std::string& name, std::string& value)
{
    if (name.empty())
        return 1;
    size_t at = 0;
    for (;;) {
        at = line.find(name, at);
        if (at == std::string::npos)
            return 1;
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t')
            break;
        ++at;
    }
    size_t start = at + name.size();
    if (start < line.size() && line[start] == '"') {
        size_t close = line.find('"', start + 1);
        if (close == std::string::npos) {
            QvaCore::LogSysError("findParameter() source truncated, name=%s source=%s", name.c_str(), line.c_str());
            return -1;
        }
        value = line.substr(start + 1, close - start - 1);
        return 0;
    }
    size_t end = line.find_first_of(" \t\r\n", start);
    value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return 0;
}

int ArchMatch(const std::string& platformArch, const std::string& lineArch)
{
    auto has = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
    if (lineArch.empty() || has(lineArch, "all"))
        return 0;
    if (has(lineArch, "86"))
        return has(platformArch, "86") ? 0 : 1;
    if (has(lineArch, "sun4") || has(lineArch, "sparc"))
        return has(platformArch, "sun") || has(platformArch, "sparc") ? 0 : 1;
    QvaCore::LogSysError("line arch value =%s  does not match Intel or Sparc", lineArch.c_str());
    return -1;
}

std::string NormalizeString(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

CInstalledSoftware::CInstalledSoftware(std::string root, std::string platformArch)
    : m_Root(std::move(root)), m_Arch(std::move(platformArch)),
      m_RetryDelay([] { std::this_thread::sleep_for(std::chrono::seconds(1)); })
{
    if (m_Arch.empty())
        m_Arch = GetPlatformArch();
    while (m_Root.size() > 1 && m_Root.back() == '/')
        m_Root.pop_back();
}

std::string CInstalledSoftware::Path(const std::string& relative) const
{
    return (m_Root == "/" ? std::string() : m_Root) + relative;
}

bool CInstalledSoftware::HasDpkg() const { return IsDirectory(Path("/var/lib/dpkg")); }
bool CInstalledSoftware::HasSysV() const { return IsDirectory(Path("/var/sadm/pkg")); }
bool CInstalledSoftware::HasIPS() const { return IsDirectory(Path("/var/pkg")); }

bool CInstalledSoftware::GetHmdInstalledSoftware(QvaCore::CHostMetaDataQueryResult& result)
{
    bool ok = true;
    if (HasDpkg())
        ok = ReadDpkg(result) && ok;
    if (HasSysV())
        ok = ReadSysV(result) && ok;
    if (HasIPS())
        ok = ReadIPS(result) && ok;
    result.resultType = 1;
    return ok;
}

bool CInstalledSoftware::ReadDpkg(QvaCore::CHostMetaDataQueryResult& result)
{
    std::string status;
    std::string path = Path("/var/lib/dpkg/status");
    if (!QvaCore::ReadFileToString(path, &status)) {
        QvaCore::LogSysError("Unable to read %s", path.c_str());
        return false;
    }
    for (const auto& p : ParseDpkgStatus(status)) {
        auto record = NewRecord(p.package);
        record->AppendAttribute("name", p.summary.empty() ? p.package : p.summary);
        record->AppendAttribute("version", p.version);
        record->AppendAttribute("manufacturer", p.maintainer);
        record->AppendAttribute("installLocation", "/");
        // The file list is written when the package is unpacked; a package of one architecture only
        // may carry the architecture in its name.
        struct stat st;
        std::string date = kNoDate;
        std::string info = Path("/var/lib/dpkg/info/") + p.package;
        if ((!p.architecture.empty() && stat((info + ":" + p.architecture + ".list").c_str(), &st) == 0) ||
            stat((info + ".list").c_str(), &st) == 0)
            date = DateText(st.st_mtime);
        record->AppendAttribute("installedDate", date);
        record->AppendAttribute("size", std::to_string(p.installedSizeKiB * 1024));
        result.Items().items.push_back(std::move(record));
    }
    return true;
}

bool CInstalledSoftware::ReadSysV(QvaCore::CHostMetaDataQueryResult& result)
{
    std::string base = Path("/var/sadm/pkg");
    DIR* dir = opendir(base.c_str());
    if (!dir) {
        QvaCore::LogSysError("pkginfo_open(%s)", base.c_str());
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno)
        QvaCore::LogSysError("pkginfo_read");
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string pkgDir = base + "/" + name;
        struct stat st;
        if (stat(pkgDir.c_str(), &st) != 0) {
            QvaCore::LogSysError("pkginfo_stat(%s)", pkgDir.c_str());
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !IsDirectory(pkgDir + "/save"))
            continue;
        auto record = NewRecord(name);
        static const struct {
            const char* prefix;
            const char* attribute;
        } kFields[] = {{"NAME=", "name"}, {"VERSION=", "version"}, {"VENDOR=", "manufacturer"},
                       {"BASEDIR=", "installLocation"}, {"INSTDATE=", "installedDate"}};
        std::string values[std::size(kFields)];
        bool seen[std::size(kFields)] = {};
        std::ifstream info(pkgDir + "/pkginfo");
        std::string line;
        while (std::getline(info, line)) {
            StripLineEnd(line);
            for (size_t i = 0; i < std::size(kFields); ++i)
                if (!seen[i] && line.compare(0, std::strlen(kFields[i].prefix), kFields[i].prefix) == 0) {
                    seen[i] = true;
                    values[i] = line.substr(std::strlen(kFields[i].prefix));
                }
        }
        for (size_t i = 0; i < std::size(kFields); ++i)
            if (seen[i])
                record->AppendAttribute(kFields[i].attribute, values[i]);
        int64_t size = 0;
        std::string mapPath = pkgDir + "/save/pspool/" + name + "/pkgmap";
        std::ifstream map(mapPath);
        if (!map) {
            QvaCore::LogSysError("pkginfo_read pkgmap open failed path = %s errno= %d", mapPath.c_str(), errno);
        } else {
            while (std::getline(map, line)) {
                char type = 0;
                long long fileSize = 0;
                if (std::sscanf(line.c_str(), "%*c %c %*s %*s %*s %*s %*s %lld", &type, &fileSize) == 2 &&
                    (type == 'e' || type == 'f') && fileSize > 0 && size <= INT64_MAX - fileSize)
                    size += fileSize;
            }
        }
        record->AppendAttribute("size", std::to_string(size));
        result.Items().items.push_back(std::move(record));
    }
    return true;
}

bool CInstalledSoftware::MakePublisherList(std::vector<std::string>& publishers) const
{
    std::string base = Path("/var/pkg") + "/publisher";
    DIR* dir = opendir(base.c_str());
    if (!dir) {
        QvaCore::LogSysError("failed to open publisher directory(%s)", base.c_str());
        return false;
    }
    publishers.clear();
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = base + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            QvaCore::LogSysError("stat failed on dir(%s)", path.c_str());
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode))
            publishers.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(publishers.begin(), publishers.end());
    return ok;
}

bool CInstalledSoftware::ReadIPS(QvaCore::CHostMetaDataQueryResult& result)
{
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        if (attempt > 0 && m_RetryDelay)
            m_RetryDelay();
        std::vector<std::string> publishers;
        ok = MakePublisherList(publishers) && ScanInstalledSoftwareCatalog(publishers, result) == 0;
    }
    result.resultType = 1;
    return ok;
}

int CInstalledSoftware::ScanInstalledSoftwareCatalog(const std::vector<std::string>& publishers,
                                                     QvaCore::CHostMetaDataQueryResult& result) const
{
    std::string text;
    cJSON* root = nullptr;
    if (QvaCore::ReadFileToString(Path("/var/pkg") + "/state/installed/catalog.base.C", &text) && !text.empty())
        root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) {
        QvaCore::LogSysError(" Could not load the json root");
        return -1;
    }
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> holder(root, &cJSON_Delete);
    if (m_Arch.empty()) {
        QvaCore::LogSysError(" Could not determine system architecture");
        return -1;
    }
    for (const auto& publisher : publishers) {
        cJSON* packages = cJSON_GetObjectItemCaseSensitive(root, publisher.c_str());
        if (!packages) {
            QvaCore::LogSysError("publisher is NULL, skipping");
            continue;
        }
        for (cJSON* package = packages->child; package; package = package->next) {
            SCatalogEntry entry;
            entry.publisher = publisher;
            entry.arch = m_Arch;
            if (!package->string) {
                QvaCore::LogSysError(" cEntry is NULL pkg= %s", "");
                continue;
            }
            entry.package = package->string;
            cJSON* first = package->child;
            if (!first) {
                QvaCore::LogSysError(" pkg: %s has no child data", entry.package.c_str());
                continue;
            }
            cJSON* version = cJSON_GetObjectItemCaseSensitive(first, "version");
            if (!cJSON_IsString(version) || !version->valuestring) {
                QvaCore::LogSysError("ver is NULL, skipping");
                continue;
            }
            entry.fullVersion = version->valuestring;
            size_t slash = entry.package.rfind('/');
            entry.shortName = slash == std::string::npos ? entry.package : entry.package.substr(slash + 1);
            size_t colon = entry.fullVersion.find(':');
            if (colon == std::string::npos) {
                QvaCore::LogSysError(" parseCatalogueEntry - could not find version string in string %s",
                                     entry.fullVersion.c_str());
                continue;
            }
            entry.version = entry.fullVersion.substr(0, colon);
            if (ParsePkgManifest(entry, result) != 0)
                QvaCore::LogSysError("Could not retrieve Manifest data for package %s", entry.package.c_str());
        }
    }
    return 0;
}

int CInstalledSoftware::ParseLegacyLine(SCatalogEntry& entry, const std::string& line) const
{
    std::string arch, pkg, name, version, vendor;
    int rc = FindParameter(line, "arch=", arch);
    if (rc < 0) {
        QvaCore::LogSysError("findParameter for arch= returned error for line %s", line.c_str());
        return -1;
    }
    if (rc > 0 || ArchMatch(entry.arch, arch) != 0)
        return -1;
    if (FindParameter(line, "pkg=", pkg) != 0) {
        QvaCore::LogSysError("legacy line %s has no pkg entry", line.c_str());
        return -1;
    }
    if (FindParameter(line, "name=", name) != 0) {
        QvaCore::LogSysError("legacy line %s has no name entry", line.c_str());
        return -1;
    }
    if (FindParameter(line, "version=", version) != 0) {
        QvaCore::LogSysError("legacy line %s has no version entry", line.c_str());
        return -1;
    }
    if (FindParameter(line, "vendor=", vendor) != 0)
        return -1;
    entry.shortName = pkg;
    entry.summary = name;
    entry.version = version;
    entry.publisher = vendor;
    return 0;
}

int CInstalledSoftware::ParsePkgManifest(SCatalogEntry& entry, QvaCore::CHostMetaDataQueryResult& result) const
{
    std::string path = Path("/var/pkg") + "/publisher/" + entry.publisher + "/pkg/" + NormalizeString(entry.package) +
                       "/" + NormalizeString(entry.fullVersion);
    std::ifstream manifest(path);
    if (!manifest) {
        QvaCore::LogSysError(" Could not open manifest file = %s", path.c_str());
        return -1;
    }
    std::string line;
    int rc = 0;
    while (rc == 0 && std::getline(manifest, line)) {
        StripLineEnd(line);
        if (line.compare(0, 5, "file ") == 0) {
            std::string elfarch;
            int found = FindParameter(line, "elfarch=", elfarch);
            if (found < 0) {
                QvaCore::LogSysError("findParameter elfarch failed line= %s", line.c_str());
                rc = -1;
                break;
            }
            if (found == 0) {
                int match = ArchMatch(entry.arch, elfarch);
                if (match < 0) {
                    rc = -1;
                    break;
                }
                if (match > 0)
                    continue;
            }
            std::string sizeText;
            uint64_t size = 0;
            if (FindParameter(line, "pkg.size=", sizeText) != 0) {
                QvaCore::LogSysError("file line has no pkg.size, path = %s line= %s", path.c_str(), line.c_str());
                rc = -1;
            } else if (!ParseU64(sizeText, size)) {
                QvaCore::LogSysError("file line has invalid pkg.size, path = %s line= %s", path.c_str(), line.c_str());
                rc = -1;
            } else {
                entry.size = size > UINT64_MAX - entry.size ? UINT64_MAX : entry.size + size;
            }
        } else if (line.compare(0, 7, "legacy ") == 0) {
            SCatalogEntry scratch = entry;
            if (ParseLegacyLine(scratch, line) == 0)
                ++entry.legacyCount;
        } else if (line.compare(0, 20, "set name=pkg.summary") == 0 &&
                   (line.size() == 20 || line[20] == ' ' || line[20] == '\t')) {
            std::string value;
            if (FindParameter(line, "value=", value) == 0)
                entry.summary = value;
            else
                QvaCore::LogSysError("summary line %s has no value entry", line.c_str());
        }
    }
    if (rc != 0) {
        QvaCore::LogSysError("parsePackageManifest after first loop rc = %d", -1);
        return -1;
    }
    if (entry.summary.empty())
        entry.summary = "noname";
    auto add = [&](const std::string& key, const std::string& name, const std::string& version,
                   const std::string& vendor) {
        auto record = NewRecord(key);
        record->AppendAttribute("name", name);
        record->AppendAttribute("version", version);
        record->AppendAttribute("manufacturer", vendor);
        record->AppendAttribute("installLocation", "/");
        record->AppendAttribute("installedDate", kNoDate);
        record->AppendAttribute("size", std::to_string(entry.size));
        result.Items().items.push_back(std::move(record));
    };
    if (entry.legacyCount == 0) {
        std::string version = entry.version;
        size_t comma = version.find(',');
        if (comma != std::string::npos)
            version.insert(comma + 1, "REV=");
        add(entry.shortName, entry.summary, version, entry.publisher);
        return 0;
    }
    manifest.clear();
    manifest.seekg(0);
    if (!manifest) {
        QvaCore::LogSysError(" Could not open manifest file = %s", path.c_str());
        return -1;
    }
    while (std::getline(manifest, line)) {
        StripLineEnd(line);
        if (line.compare(0, 7, "legacy ") != 0)
            continue;
        SCatalogEntry legacy = entry;
        if (ParseLegacyLine(legacy, line) == 0)
            add(legacy.shortName, legacy.summary, legacy.version, legacy.publisher);
        else
            QvaCore::LogSysError("parsing of legacy line failed, path = %s line=%s", path.c_str(), line.c_str());
    }
    return 0;
}

}  // namespace GFAgent

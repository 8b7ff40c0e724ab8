#pragma once
// Installed software as host data: the dpkg status database, then the System V package store, then
// the image-package store (its installed catalog in JSON and each package's manifest). Every store
// lies under a root directory ("/" on a live host) so that tests can hand in trees of their own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QvaCore {
class CHostMetaDataQueryResult;
class CHostMetaData;
}  // namespace QvaCore

namespace GFAgent {

// One package of the dpkg status database.
struct SDpkgPackage {
    std::string package, architecture, version, maintainer, summary;
    uint64_t installedSizeKiB = 0;
};

// Packages of a dpkg status text whose state is neither "not-installed" nor "config-files", in order.
std::vector<SDpkgPackage> ParseDpkgStatus(const std::string& text);

// Value lookup in a manifest line: 0 found, 1 absent, -1 malformed. The name (e.g. "pkg=") must stand at
// the start of the line or after a blank, so "name=" is not found inside "pkg.name=".
int FindParameter(const std::string& line, const std::string& name, std::string& value);
// 0 match, 1 no match, -1 an architecture that is neither Intel nor SPARC.
int ArchMatch(const std::string& platformArch, const std::string& lineArch);
// RFC 3986 percent-encoding: letters, digits and "-._~" stay, every other byte becomes %XX.
std::string NormalizeString(const std::string& in);

class CInstalledSoftware {
public:
    // `platformArch` empty: this host's architecture.
    explicit CInstalledSoftware(std::string root = "/", std::string platformArch = {});

    // Every store in turn; records of type "installedSoftware". A store that is absent is skipped;
    // false when a store that is present could not be read.
    bool GetHmdInstalledSoftware(QvaCore::CHostMetaDataQueryResult& result);

    bool ReadDpkg(QvaCore::CHostMetaDataQueryResult& result);
    bool ReadSysV(QvaCore::CHostMetaDataQueryResult& result);
    // The image-package step: up to three attempts, one retry delay apart.
    bool ReadIPS(QvaCore::CHostMetaDataQueryResult& result);

    bool HasDpkg() const;
    bool HasSysV() const;
    bool HasIPS() const;

    // The pause between two image-package attempts (tests shorten it).
    void SetRetryDelay(std::function<void()> delay) { m_RetryDelay = std::move(delay); }

private:
    struct SCatalogEntry {
        std::string publisher, package, shortName, fullVersion, version, summary, arch;
        uint64_t size = 0;
        int legacyCount = 0;
    };
    bool MakePublisherList(std::vector<std::string>& publishers) const;
    int ScanInstalledSoftwareCatalog(const std::vector<std::string>& publishers,
                                     QvaCore::CHostMetaDataQueryResult& result) const;
    int ParsePkgManifest(SCatalogEntry& entry, QvaCore::CHostMetaDataQueryResult& result) const;
    int ParseLegacyLine(SCatalogEntry& entry, const std::string& line) const;
    std::string Path(const std::string& relative) const;

    std::string m_Root;
    std::string m_Arch;
    std::function<void()> m_RetryDelay;
};

}  // namespace GFAgent

// Fuzz target: the image-package readers. The first byte chooses what the rest is: even, the
// installed catalog (JSON) beside a fixed manifest; odd, a manifest named by a fixed catalog.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/InstalledSoftware.h"
#include "qvacore/Log.h"
#include "qvacore/records.h"

namespace {

const std::string& Root()
{
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ipsfuzz.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        std::filesystem::create_directories(pattern + "/var/pkg/publisher/pub/pkg/a%2Fb");
        std::filesystem::create_directories(pattern + "/var/pkg/state/installed");
        return pattern;
    }();
    return root;
}

void Write(const std::string& path, const char* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string sink;
    static QvaCore::CLogCapture quiet(sink, 0, false, false);
    sink.clear();
    if (size == 0)
        return 0;
    const std::string& root = Root();
    const char* rest = reinterpret_cast<const char*>(data + 1);
    static const char kCatalog[] = R"({"pub": {"a/b": [{"version": "1.0,5.11:2012"}]}})";
    static const char kManifest[] = "set name=pkg.summary value=\"S\"\nfile pkg.size=5\nlegacy arch=i386 pkg=P name=N version=1 vendor=V\n";
    std::string catalog = root + "/var/pkg/state/installed/catalog.base.C";
    std::string manifest = root + "/var/pkg/publisher/pub/pkg/a%2Fb/1.0%2C5.11%3A2012";
    if (data[0] % 2 == 0) {
        Write(catalog, rest, size - 1);
        Write(manifest, kManifest, sizeof kManifest - 1);
    } else {
        Write(catalog, kCatalog, sizeof kCatalog - 1);
        Write(manifest, rest, size - 1);
    }
    GFAgent::CInstalledSoftware stores(root, "i86pc");
    stores.SetRetryDelay(nullptr);
    QvaCore::CHostMetaDataQueryResult result;
    stores.ReadIPS(result);
    return 0;
}

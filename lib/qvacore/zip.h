// Zip archives: a writer for packages built entry by entry, and whole-directory zip and unzip.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

typedef struct zip zip_t;

namespace QvaCore {

// How one entry is stored.
struct CZipEntryOptions {
    uint32_t mode = 0644;  // permission bits
    time_t mtime = 0;      // 0: now (buffers) or the file's own time (files)
    bool text = false;     // marked as text in the archive
    std::string comment;
};

// What a streamed entry is read from, when the archive is written: opened, read to its end in
// pieces, closed. Read answers the bytes it put in `buf`, 0 at the end, -1 on an error.
class CZipEntryReader {
public:
    virtual ~CZipEntryReader() = default;
    virtual bool Open() = 0;
    virtual int64_t Read(void* buf, size_t len) = 0;
    virtual void Close() = 0;
};

// An archive being written. Entries are deflated at level 9. Nothing is on disk under the final
// name until Close succeeds.
class CZipWriter {
public:
    CZipWriter() = default;
    CZipWriter(const CZipWriter&) = delete;
    CZipWriter& operator=(const CZipWriter&) = delete;
    ~CZipWriter(); // discards an archive that was not closed

    bool Open(const std::string& path);
    bool AddBuffer(std::string_view name, std::string data, const CZipEntryOptions& opt = {});
    bool AddText(std::string_view name, std::string text, CZipEntryOptions opt = {})
    {
        opt.text = true;
        return AddBuffer(name, std::move(text), opt);
    }
    // A file from disk, read when the archive is closed; mode and time default to the file's.
    bool AddFile(std::string_view name, const std::string& path, const CZipEntryOptions* opt = nullptr);
    // An entry read from `reader` when the archive is closed, deflated as it is read: never held
    // whole in memory.
    bool AddReader(std::string_view name, std::unique_ptr<CZipEntryReader> reader, const CZipEntryOptions& opt = {});
    bool AddDirectory(std::string_view name, const CZipEntryOptions& opt = {});
    bool SetComment(std::string_view comment);
    bool Close();
    void Discard();

    const std::string& Error() const { return m_error; }

private:
    bool Fail(const std::string& what);
    bool SetEntryAttributes(int64_t index, uint32_t mode, time_t mtime, const std::string& comment);

    zip_t* m_zip = nullptr;
    std::string m_error;
};

// What the Zip callback answers for each entry.
enum GFZipAction { GFZipActionAdd = 0, GFZipActionSkip = 1, GFZipActionStop = -1 };

// One entry as Unzip reports it.
struct CZipEntry {
    std::string name;
    uint64_t size = 0;
    uint32_t mode = 0;
    time_t mtime = 0;
    bool isDirectory = false;
    bool text = false;
    std::string comment;
};

// Zips the regular files and directories under `sourceDir` (symbolic links are not followed); one
// whose name IsSafeZipEntryName refuses is left out, with what lies below it.
// The callback gets each entry's path relative to the directory, beginning with "/"; Stop ends the
// walk and the result is false.
using ZipCallback = GFZipAction (*)(void* user, const std::string& relativePath);
bool Zip(const std::string& zipFile, const std::string& sourceDir, ZipCallback callback, void* user,
         std::string* error = nullptr);

// Extracts into `targetDir`. An archive with an entry name that IsSafeZipEntryName refuses is
// refused before anything is written. Entries are written as plain files and directories with
// their permission bits (no set-id bits) and times. The callback may stop the extraction (false).
using UnzipCallback = bool (*)(void* user, const CZipEntry& entry);
bool Unzip(const std::string& zipFile, const std::string& targetDir, UnzipCallback callback, void* user,
           std::string* error = nullptr);

// Whether an entry name may be extracted (and is archived): relative, no ".." step, no backslash, no
// control character (NUL, line breaks, DEL), not empty.
bool IsSafeZipEntryName(std::string_view name);

} // namespace QvaCore

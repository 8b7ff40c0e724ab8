#pragma once
// An output file that lives only as long as its stream: destroying the stream closes and deletes the
// file. The log-analysis engine's files and the diagnostic package's copies of them use it.

#include <cstdio>
#include <string>
#include <string_view>

namespace GFAgent {

class CDeleteOnDestroyFileOutputStream {
public:
    // Creates (or truncates) the file, readable by its owner only.
    explicit CDeleteOnDestroyFileOutputStream(std::string path);
    ~CDeleteOnDestroyFileOutputStream();
    CDeleteOnDestroyFileOutputStream(const CDeleteOnDestroyFileOutputStream&) = delete;
    CDeleteOnDestroyFileOutputStream& operator=(const CDeleteOnDestroyFileOutputStream&) = delete;

    // Open, and no write or close has failed.
    bool IsOk() const { return m_bOk; }
    bool Write(std::string_view bytes);
    // Flushes and closes; the file stays until the stream is destroyed. False when a write failed.
    bool Close();
    const std::string& GetPath() const { return m_Path; }

private:
    std::string m_Path;
    FILE* m_File = nullptr;
    bool m_bOk = false;
    bool m_bCreated = false;
};

}  // namespace GFAgent

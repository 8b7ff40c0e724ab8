#include "agent/loginspect/DeleteOnDestroyFileOutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace GFAgent {

CDeleteOnDestroyFileOutputStream::CDeleteOnDestroyFileOutputStream(std::string path) : m_Path(std::move(path))
{
    int fd = open(m_Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    m_bCreated = true;
    m_File = fdopen(fd, "wb");
    if (!m_File) {
        close(fd);
        return;
    }
    m_bOk = true;
}

CDeleteOnDestroyFileOutputStream::~CDeleteOnDestroyFileOutputStream()
{
    if (m_File)
        fclose(m_File);
    if (m_bCreated)
        unlink(m_Path.c_str());
}

bool CDeleteOnDestroyFileOutputStream::Write(std::string_view bytes)
{
    if (!m_File || !m_bOk)
        return false;
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), m_File) != bytes.size())
        m_bOk = false;
    return m_bOk;
}

bool CDeleteOnDestroyFileOutputStream::Close()
{
    if (!m_File)
        return m_bOk;
    if (fclose(m_File) != 0)
        m_bOk = false;
    m_File = nullptr;
    return m_bOk;
}

}  // namespace GFAgent

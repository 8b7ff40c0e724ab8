#include "agent/core/SqliteException.h"

namespace GFAgent {

CSqliteException::CSqliteException(int errorCode, const std::string& message)
    : std::runtime_error(message), m_ErrorCode(errorCode)
{
}

}  // namespace GFAgent

#include "qvacore/DynamicLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace QvaCore {

namespace {
// dlerror's text is per thread but dlopen/dlsym/dlerror pairs must not interleave within one thread's
// use of one object; the lock keeps each pair together across objects too.
std::mutex g_dlLock;

std::string LastDlError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}
}  // namespace

std::string CDynamicLibrary::CanonicalizeName(const std::string& name) { return "lib" + name + ".so"; }

bool CDynamicLibrary::Load(const std::string& path) {
  Unload();
  std::lock_guard lock(g_dlLock);
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    m_error = LastDlError();
    return false;
  }
  m_error.clear();
  return true;
}

void CDynamicLibrary::Unload() {
  if (m_handle == nullptr) return;
  std::lock_guard lock(g_dlLock);
  dlclose(m_handle);
  m_handle = nullptr;
}

void* CDynamicLibrary::GetSymbol(const std::string& name) {
  if (m_handle == nullptr) {
    m_error = "no library loaded";
    return nullptr;
  }
  std::lock_guard lock(g_dlLock);
  dlerror();
  void* sym = dlsym(m_handle, name.c_str());
  if (sym == nullptr) m_error = LastDlError();
  return sym;
}

bool CDynamicLibrary::HasSymbol(const std::string& name) { return GetSymbol(name) != nullptr; }

}  // namespace QvaCore

// CDynamicLibrary: a shared library loaded at run time with all symbols bound at once.
#pragma once

#include <string>

namespace QvaCore {

class CDynamicLibrary {
 public:
  CDynamicLibrary() = default;
  explicit CDynamicLibrary(const std::string& path) { Load(path); }
  CDynamicLibrary(const CDynamicLibrary&) = delete;
  CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;
  ~CDynamicLibrary() { Unload(); }

  // "lib<name>.so", the platform's file name of a library called name.
  static std::string CanonicalizeName(const std::string& name);

  // Loads with immediate binding (RTLD_NOW), so a missing symbol fails here and not at a later call.
  // False with GetError set when the file cannot be loaded.
  bool Load(const std::string& path);
  void Unload();
  bool IsLoaded() const { return m_handle != nullptr; }

  // Address of a symbol, nullptr (GetError set) when absent.
  void* GetSymbol(const std::string& name);
  bool HasSymbol(const std::string& name);
  // Typed look-up of a function: auto fn = lib.GetFunction<int (*)(int)>("square");
  template <class Fn>
  Fn GetFunction(const std::string& name) {
    return reinterpret_cast<Fn>(GetSymbol(name));
  }
  const std::string& GetError() const { return m_error; }

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

}  // namespace QvaCore

// A shared module of this program opened at run time, so that a library
// only some commands need (the PostgreSQL client) is loaded only by them:
// dlopen on POSIX, LoadLibrary on Windows.
#pragma once

#include <memory>
#include <string>

// What a module marks its entry with, so that the program can find it.
#ifdef _WIN32
#define MIREL_MODULE_EXPORT __declspec(dllexport)
#else
#define MIREL_MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace platform {

class SharedModule {
 public:
  // The module at `path`, with everything it needs resolved now; null with
  // the loader's reason in `why` when it cannot be opened. On Windows, where
  // the program's folder is chosen when it is installed, a path that is not
  // absolute names a file in the running program's own folder (never the
  // current folder or PATH).
  static std::unique_ptr<SharedModule> Open(const std::string& path, std::string& why);
  // Never closed: objects made by the module may live until the end.
  ~SharedModule() = default;
  SharedModule(const SharedModule&) = delete;
  SharedModule& operator=(const SharedModule&) = delete;

  // The address of the exported `name`; null with the reason in `why`.
  void* Find(const char* name, std::string& why) const;

 private:
  explicit SharedModule(void* handle) : m_handle(handle) {}
  void* m_handle;
};

}  // namespace platform

// A shared module of this program opened at run time, so that a library
// only some commands need (the PostgreSQL client) is loaded only by them.
// The one place that knows how the platform opens one (dlopen here; the
// Windows side will use LoadLibrary).
#pragma once

#include <memory>
#include <string>

namespace flash {

class SharedModule {
 public:
  // The module at `path`, with everything it needs resolved now; null with
  // the loader's reason in `why` when it cannot be opened.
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

}  // namespace flash

// dlopen with everything bound at once: a module that lacks a library or a
// symbol fails here, where it can be said, not at its first call.
#include "platform/SharedModule.h"

#include <dlfcn.h>

namespace platform {

namespace {

std::string LastError() {
  const char* error = dlerror();
  return error ? error : "unknown error";
}

}  // namespace

std::unique_ptr<SharedModule> SharedModule::Open(const std::string& path, std::string& why) {
  // The module's symbols stay its own: nothing else binds to them.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = LastError();
    return nullptr;
  }
  return std::unique_ptr<SharedModule>(new SharedModule(handle));
}

void* SharedModule::Find(const char* name, std::string& why) const {
  dlerror();
  void* address = dlsym(m_handle, name);
  if (!address) why = LastError();
  return address;
}

}  // namespace platform

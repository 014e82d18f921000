// LoadLibraryExW on the module's full path: what it needs is looked for in
// its own folder (libpq.dll beside it) and Windows' folders, never in the
// current folder or PATH, so that no other file is loaded in its place.
#include "platform/SharedModule.h"

#include "platform/WindowsText.h"

namespace platform {

namespace {

// Room for a long path (\\?\ paths reach 32767 characters).
constexpr DWORD kLongestPath = 32768;

std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length ? Utf8(text, length) : std::string();
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) reason.pop_back();
  return reason.empty() ? "Windows error " + std::to_string(error) : reason;
}

bool IsAbsolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/'));
}

// The running program's folder, with its separator; empty when unknown.
std::wstring ProgramFolder() {
  std::wstring path(kLongestPath, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &path[0], kLongestPath);
  if (length == 0 || length >= kLongestPath) return std::wstring();
  path.resize(length);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<SharedModule> SharedModule::Open(const std::string& path, std::string& why) {
  std::wstring file = Wide(path);
  if (!IsAbsolute(file)) {
    const std::wstring folder = ProgramFolder();
    if (folder.empty()) {
      why = "the program's own folder is unknown: " + Reason(GetLastError());
      return nullptr;
    }
    file = folder + file;
  }
  HMODULE handle =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!handle) {
    why = Utf8(file) + ": " + Reason(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<SharedModule>(new SharedModule(handle));
}

void* SharedModule::Find(const char* name, std::string& why) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(m_handle), name);
  if (!address) {
    why = std::string(name) + ": " + Reason(GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace platform

#include "platform/NewFile.h"

#include "platform/WindowsText.h"

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

// Names tried before giving up: another process can take each one first.
constexpr int kNameTries = 100;

}  // namespace

int MakeFileBeside(const std::string& path, std::string* made) {
  // The process, the time and a count make the name; CREATE_NEW makes sure
  // it was free.
  static unsigned count = 0;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".new-%lx-%llx-%x", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()), ++count);
    const std::string name = path + suffix;
    const HANDLE file =
        CreateFileW(Wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      *made = name;
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return ErrnoFrom(error);
  }
  return EEXIST;
}

int PutInPlace(const std::string& made, const std::string& path) {
  // Without MOVEFILE_REPLACE_EXISTING the move is refused where the name is
  // taken; on one volume it is a rename, in one step.
  int error = 0;
  if (!MoveFileExW(Wide(made).c_str(), Wide(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD why = GetLastError();
    error = why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? EEXIST : ErrnoFrom(why);
    DeleteFileW(Wide(made).c_str());
  }
  return error;
}

void RemoveFile(const std::string& path) {
  DeleteFileW(Wide(path).c_str());
}

}  // namespace platform

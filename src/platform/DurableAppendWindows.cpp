#include "platform/DurableAppend.h"

#include "platform/WindowsText.h"

#include <cerrno>
#include <climits>

namespace platform {

namespace {

HANDLE Handle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

DurableAppend::~DurableAppend() {
  if (m_handle != -1) CloseHandle(Handle(m_handle));
}

int DurableAppend::Open(const std::string& path) {
  // Append data only (no write at an offset): each write lands at the end,
  // whoever else appends, as O_APPEND does.
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder refuses the access: named as a folder, as on POSIX.
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    return ErrnoFrom(error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    CloseHandle(file);
    return EINVAL;
  }
  m_handle = reinterpret_cast<intptr_t>(file);
  return 0;
}

int DurableAppend::Append(const std::string& bytes, size_t* written) {
  *written = 0;
  if (bytes.size() > INT_MAX) return EFBIG;
  DWORD done = 0;
  if (!WriteFile(Handle(m_handle), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr))
    return ErrnoFrom(GetLastError());
  *written = done;
  if (*written != bytes.size()) return kShortWrite;
  return FlushFileBuffers(Handle(m_handle)) ? 0 : ErrnoFrom(GetLastError());
}

}  // namespace platform

#include "platform/DurableAppend.h"

#include "platform/WindowsText.h"

#include <cerrno>
#include <climits>

namespace platform {

namespace {

HANDLE Handle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Writers of one record take turns through a lock on one byte far past any
// end of it (so the lock never stands in a write's way): each line then
// lands whole after the last, also where the file system's appends from
// several handles are not atomic (Wine's are not).
constexpr DWORD kTurnOffsetLow = 0xFFFFFFFE;
constexpr DWORD kTurnOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kTurnLength = 1;

OVERLAPPED Turn() {
  OVERLAPPED turn{};
  turn.Offset = kTurnOffsetLow;
  turn.OffsetHigh = kTurnOffsetHigh;
  return turn;
}

}  // namespace

DurableAppend::~DurableAppend() {
  if (m_handle != -1) CloseHandle(Handle(m_handle));
}

int DurableAppend::Open(const std::string& path) {
  // Append data only (no write at an offset): each write lands at the end,
  // whoever else appends, as O_APPEND does. Reading is only for the lock.
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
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
  const HANDLE file = Handle(m_handle);
  OVERLAPPED turn = Turn();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, kTurnLength, 0, &turn)) return ErrnoFrom(GetLastError());
  DWORD done = 0;
  const bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  const DWORD error = GetLastError();
  turn = Turn();
  UnlockFileEx(file, 0, kTurnLength, 0, &turn);
  if (!wrote) return ErrnoFrom(error);
  *written = done;
  if (*written != bytes.size()) return kShortWrite;
  return FlushFileBuffers(file) ? 0 : ErrnoFrom(GetLastError());
}

}  // namespace platform

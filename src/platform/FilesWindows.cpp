/*
 * Does the file and folder work with Win32 calls, turning paths to UTF-16 on the way in, and names
 * to UTF-8 and errors to errno values on the way out. Open keeps a handle only once it is known to
 * be a plain disk file; Read then works on that handle until the destructor closes it.
 */
#include "platform/Files.h"

#include "platform/WindowsText.h"

#include <cerrno>

namespace platform {

namespace {

HANDLE Handle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// One read of ReadFile takes a DWORD count.
constexpr size_t kLargestRead = 1u << 30;

}  // namespace

ReadableFile::~ReadableFile() {
  if (m_handle != -1) CloseHandle(Handle(m_handle));
}

int ReadableFile::Open(const std::string& path) {
  // Backup semantics open a folder too, so that it is named as one.
  const HANDLE file =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ErrnoFrom(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  int why = 0;
  if (GetFileType(file) != FILE_TYPE_DISK)
    why = EINVAL;
  else if (!GetFileInformationByHandle(file, &info))
    why = ErrnoFrom(GetLastError());
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    why = EISDIR;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    why = EINVAL;
  if (why != 0) {
    CloseHandle(file);
    return why;
  }
  m_handle = reinterpret_cast<intptr_t>(file);
  // Widened to 64 bits before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and
  // low 5 give 4294967301.
  m_size = static_cast<int64_t>(uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  return 0;
}

int64_t ReadableFile::Read(void* into, size_t size, int* error) {
  DWORD done = 0;
  // Capped before the cast: a size of 4 GiB would otherwise become 0 and look like the end of the
  // file. A larger request gets at most 1 GiB, so callers must go on reading until 0.
  if (!ReadFile(Handle(m_handle), into, static_cast<DWORD>(size < kLargestRead ? size : kLargestRead), &done,
                nullptr)) {
    *error = ErrnoFrom(GetLastError());
    return -1;
  }
  return done;
}

NameIs LookUp(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return NameIs::Absent;
  return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? NameIs::Other : NameIs::RegularFile;
}

int ListFolder(const std::string& folder, std::vector<std::string>* names) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW(Wide(folder + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The folder is there but nothing in it matches, which is an empty list and not a failure.
    return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoFrom(error);
  }
  // FindFirstFileW has already filled in the first entry, so it is stored before the next is asked
  // for.
  do names->push_back(Utf8(entry.cFileName, wcslen(entry.cFileName)));
  while (FindNextFileW(find, &entry));
  FindClose(find);
  return 0;
}

}  // namespace platform

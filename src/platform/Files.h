// Files read whole (firmware images, keys, the policy) and the folder of
// keys. Paths are UTF-8 (on Windows turned into UTF-16 at the calls); files
// are read as bytes, never as text. Only a regular file is read: a folder,
// a device or a FIFO named by mistake is refused at once, without waiting.
// Failures are errno values, for strerror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // 0 when `path` is a regular file, now open; EISDIR for a folder, EINVAL
  // for anything else that is not a regular file, or what the open said.
  int Open(const std::string& path);
  // The length the file had when it was opened.
  int64_t Size() const { return m_size; }
  // Up to `size` bytes: the count read, 0 at the end, -1 with *error set.
  int64_t Read(void* into, size_t size, int* error);

 private:
  intptr_t m_handle = -1;  // a descriptor, or a Windows handle
  int64_t m_size = 0;
};

// What a name is, without opening it: absent, or there (a link counts as
// there, whatever it leads to), and then whether it leads to a regular file.
enum class NameIs { Absent, RegularFile, Other };
NameIs LookUp(const std::string& path);

// The names in `folder`, in no order; 0 or an errno value (ENOENT when
// there is no such folder).
int ListFolder(const std::string& folder, std::vector<std::string>* names);

}  // namespace platform

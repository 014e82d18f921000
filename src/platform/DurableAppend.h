// The production record: lines appended to a regular file, each in one
// write that lands at the end whoever else appends, then forced to the disk
// (fsync, FlushFileBuffers) before the line counts as written. Paths are
// UTF-8; failures are errno values, for strerror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class DurableAppend {
 public:
  DurableAppend() = default;
  ~DurableAppend();
  DurableAppend(const DurableAppend&) = delete;
  DurableAppend& operator=(const DurableAppend&) = delete;

  // Opens or makes `path`; 0, EINVAL when it is not a regular file (a FIFO
  // or a terminal cannot be forced to a disk), or what the open said.
  int Open(const std::string& path);
  bool IsOpen() const { return m_handle != -1; }
  // One write of all of `bytes`, then the flush: 0, an errno value, or
  // kShortWrite with *written saying how much landed. The rest of a short
  // write is never sent, as it could land after another writer's line.
  static constexpr int kShortWrite = -1;
  int Append(const std::string& bytes, size_t* written);

 private:
  intptr_t m_handle = -1;  // a descriptor, or a Windows handle
};

}  // namespace platform

/*
 * Holds one descriptor from Open to the destructor, and reports success from Append only after a
 * full write and an fsync.
 */
#include "platform/DurableAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr mode_t kRecordMode = 0644;

}  // namespace

DurableAppend::~DurableAppend() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

int DurableAppend::Open(const std::string& path) {
  // O_APPEND: every write lands at the end, whoever else appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kRecordMode);
  if (fd < 0) return errno;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  // Stored only after the checks, so a refused file leaves the object not open.
  m_handle = fd;
  return 0;
}

int DurableAppend::Append(const std::string& bytes, size_t* written) {
  *written = 0;
  const int fd = static_cast<int>(m_handle);
  ssize_t n;
  do n = ::write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);  // nothing was written then
  if (n < 0) return errno;
  *written = static_cast<size_t>(n);
  // Returns before the fsync: with 50 of 80 bytes landed, *written is 50.
  if (*written != bytes.size()) return kShortWrite;
  // If fsync fails, *written still holds the full size, which tells this from a failed write.
  return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace platform

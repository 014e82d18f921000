/*
 * Reads regular files through a descriptor that Open checks and the destructor closes, and answers
 * questions about names and folders without such an object.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

ReadableFile::~ReadableFile() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

int ReadableFile::Open(const std::string& path) {
  // Non-blocking, so that a FIFO chosen by mistake cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat info;
  int why = 0;
  if (::fstat(fd, &info) != 0)
    why = errno;
  else if (!S_ISREG(info.st_mode))
    why = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  // The reason was saved in why first, as close may change errno.
  if (why != 0) {
    ::close(fd);
    return why;
  }
  m_handle = fd;
  m_size = info.st_size;
  return 0;
}

int64_t ReadableFile::Read(void* into, size_t size, int* error) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(m_handle), into, size);
    if (n >= 0) return n;
    // A signal came before any byte was read, so the same read can be repeated.
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

NameIs LookUp(const std::string& path) {
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return NameIs::Absent;
  struct stat target;
  // lstat saw the name itself, while stat follows a link: one that leads nowhere is Other, not
  // Absent.
  return stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) ? NameIs::RegularFile : NameIs::Other;
}

// Names are added to what the vector already holds, with "." and ".." among them as readdir gives
// them.
int ListFolder(const std::string& folder, std::vector<std::string>* names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return errno;
  while (const dirent* entry = ::readdir(dir.get())) names->push_back(entry->d_name);
  return 0;
}

}  // namespace platform

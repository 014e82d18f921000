#include "platform/NewFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

int MakeFileBeside(const std::string& path, std::string* made) {
  std::string name = path + ".new-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return errno;
  // mkstemp gives 0600; a file the user makes gets 0666 less the umask.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  *made = name;
  return 0;
}

int PutInPlace(const std::string& made, const std::string& path) {
  // A link is refused where the name is taken, whatever is there.
  const int error = link(made.c_str(), path.c_str()) == 0 ? 0 : errno;
  unlink(made.c_str());
  return error;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
}

}  // namespace platform

/*
 * Takes the build's path as it stands and joins parts with a slash.
 */
#include "platform/Folders.h"

namespace platform {

std::string MachineFolder(const char* path) {
  return path;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

}  // namespace platform

// Compiled into each program with MIREL_TRUST_FOLDER, so that the programs
// installed read the build's sysconfdir and test builds a folder of their
// own, without any setting that could move it at run time.
#include "kpFirmwareTrust.h"
#include "platform/Folders.h"

#include <string>

const char* kpTrustFolder() {
  static const std::string folder = platform::MachineFolder(MIREL_TRUST_FOLDER);
  return folder.c_str();
}

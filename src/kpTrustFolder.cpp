// Compiled into each program with MIREL_TRUST_FOLDER, so that the programs
// installed read the build's sysconfdir and test builds a folder of their
// own, without any setting that could move it at run time.
#include "kpFirmwareTrust.h"

const char* kpTrustFolder() {
  return MIREL_TRUST_FOLDER;
}

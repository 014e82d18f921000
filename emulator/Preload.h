// Getting this process under umockdev's preload library, which the
// emulated usbfs needs in every process that talks to it.
#pragma once

namespace mirel {

// True when LD_PRELOAD names umockdev's preload library.
bool UnderUmockdevPreload();

// Unless already under the preload, replaces this process with itself run
// through umockdev-wrapper, with the same arguments. Returns only when no
// re-exec was needed; on failure prints why and exits with status 70.
void EnsureUmockdevPreload(char** argv);

}  // namespace mirel

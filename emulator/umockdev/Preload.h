// Getting this process under umockdev's preload library, which the
// emulated usbfs needs in every process that talks to it.
#pragma once

namespace mirel {

// Set before the re-exec, so that a wrapper that fails to preload cannot
// make the process loop; the launcher clears it for its command, which
// must be free to re-exec itself.
inline constexpr char kUmockdevReexecVariable[] = "MIREL_UMOCKDEV_REEXEC";

// True when LD_PRELOAD names umockdev's preload library.
bool UnderUmockdevPreload();

// Unless already under the preload, replaces this process with itself run
// through umockdev-wrapper, with the same arguments. Returns only when no
// re-exec was needed; on failure prints why and exits with status 70.
void EnsureUmockdevPreload(char** argv);

}  // namespace mirel

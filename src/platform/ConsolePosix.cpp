/*
 * Asks the system about descriptor 2; a failed size query gives 0 columns.
 */
#include "platform/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool ErrorConsoleRedraws() {
  return isatty(STDERR_FILENO) == 1;
}

unsigned ErrorConsoleColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace platform

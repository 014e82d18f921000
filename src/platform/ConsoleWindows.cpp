/*
 * Asks the console behind the standard error handle for its mode and visible window, switching VT
 * processing on if needed.
 */
#include "platform/Console.h"

#include <windows.h>

namespace platform {

bool ErrorConsoleRedraws() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, so redirected output is not redrawn.
  if (error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // An older console refuses the mode: it gets the plain lines.
  return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

unsigned ErrorConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // Both edges are inclusive: 0 to 79 is 80 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

}  // namespace platform

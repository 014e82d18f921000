/*
 * Splits the system's own command line into UTF-8 strings, and falls back to the given argv when
 * the split fails.
 */
#include "platform/CommandLine.h"

#include "platform/WindowsText.h"

#include <shellapi.h>

namespace platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i], wcslen(wide[i])));
  // The array and its strings are one block, so one call frees both.
  LocalFree(wide);
  return arguments;
}

}  // namespace platform

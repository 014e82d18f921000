#include "platform/Folders.h"

#include "platform/WindowsText.h"

#include <algorithm>

#include <knownfolders.h>
#include <shlobj.h>

namespace platform {

namespace {

constexpr char kProgramData[] = "%ProgramData%";

}  // namespace

std::string MachineFolder(const char* path) {
  std::string folder = path;
  if (folder.compare(0, sizeof kProgramData - 1, kProgramData) == 0) {
    wchar_t* known = nullptr;
    std::string programData;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK)
      programData = Utf8(known, wcslen(known));
    CoTaskMemFree(known);
    // Without it the name stays unexpanded: no file is found there, and
    // nothing the user could place is read.
    if (!programData.empty()) folder.replace(0, sizeof kProgramData - 1, programData);
  }
  std::replace(folder.begin(), folder.end(), '/', '\\');
  return folder;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + "\\" + name;
}

}  // namespace platform

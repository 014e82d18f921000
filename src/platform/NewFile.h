// A file made whole under a name of its own beside the name it is for, then
// put under that name only if nothing is there: a crash part way leaves
// nothing half made under the name, and a file already there is never
// touched. Paths are UTF-8; failures are errno values, for strerror.
#pragma once

#include <string>

namespace platform {

// A new empty file beside `path` (its name is `path` with a suffix), closed,
// with the mode a file the user makes gets: 0 with its name in *made, or an
// errno value.
int MakeFileBeside(const std::string& path, std::string* made);

// `made` under the name `path` in one step, only if nothing is there: 0,
// EEXIST when something is, or another errno value. `made` is gone after it
// in every case.
int PutInPlace(const std::string& made, const std::string& path);

// Removes the file `path`, as far as it can (for what a failed step left).
void RemoveFile(const std::string& path);

}  // namespace platform

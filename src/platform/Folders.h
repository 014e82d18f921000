// Where the installation's settings live, and paths put together with the
// platform's own separator, so that what the programs name reads as the
// user's system writes it.
#pragma once

#include <string>

namespace platform {

// `path` as the build names it. On Windows a leading %ProgramData% is that
// folder as the system knows it, never as the environment says (a user who
// could move it could choose the trust settings), and / is \. Taken as the
// build's literal, which stays whole in the program for a reader of it.
std::string MachineFolder(const char* path);
// `folder` and `name` with the separator between them.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace platform

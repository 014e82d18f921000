// Standard error as a console: whether the station view and the progress
// lines may redraw in place (a terminal on POSIX; on Windows a console that
// takes VT sequences, which are turned on here), and how wide it is.
#pragma once

namespace platform {

// True when standard error is a console that takes cursor moves.
bool ErrorConsoleRedraws();
// The width of standard error's console in columns; 0 when unknown.
unsigned ErrorConsoleColumns();

}  // namespace platform

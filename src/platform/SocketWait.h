// A bounded wait on a network socket (the PostgreSQL client's), so that a
// server that stops answering costs a named time, never forever.
#pragma once

namespace platform {

// Waits up to `milliseconds` for `socket` to have something to read (and,
// with `write`, room to write): 1 when it has, 0 when the time ran out, -1
// with *error an errno value (EINTR when a signal cut the wait short).
int WaitForSocket(int socket, bool write, int milliseconds, int* error);

}  // namespace platform

// Standard output and error as byte streams: the same bytes on every
// platform (LF line ends, never turned into CRLF), each write sent straight
// to the system so that a failed one is known at once, and a reader that
// has gone (list | head -1) told apart from other failures.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Standard output moved to a stream of the program's own, with descriptor 1
// pointed at the null device so that no library's stray print lands in it;
// a closed 0, 1 or 2 is opened on the null device first, so that the next
// open cannot take it. Null when standard output was closed or the move
// failed.
FILE* TakeStandardOutput();
// All of `bytes` to `stream`'s descriptor: 0 or an errno value (EPIPE when
// the reader has gone).
int WriteAll(FILE* stream, const std::string& bytes);
// A reader that goes away, or a file-size limit reached, makes writes fail
// (handled as any failed write) rather than ending the program.
void KeepRunningWhenOutputFails();
// Ends the program as others end when their reader has gone: on POSIX by
// SIGPIPE, on Windows quietly with the status a POSIX shell reports for it.
[[noreturn]] void EndAsReaderGone();

}  // namespace platform

#include "platform/StandardStreams.h"

#include "platform/WindowsText.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

namespace platform {

namespace {

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;
constexpr int kLastStandardFd = kStandardError;
constexpr char kNullDevice[] = "NUL";
// What a POSIX shell reports for a program that SIGPIPE ended (128 + 13),
// so that scripts see the same status on both.
constexpr int kReaderGoneStatus = 141;

bool IsOpen(int fd) {
  return _get_osfhandle(fd) >= 0;
}

}  // namespace

FILE* TakeStandardOutput() {
  const bool hadOutput = IsOpen(kStandardOutput);
  // A closed 0, 1 or 2 would be handed out by the next open and mix streams.
  for (int fd = 0; fd <= kLastStandardFd; ++fd)
    if (!IsOpen(fd) && _open(kNullDevice, _O_RDWR | _O_BINARY) != fd) return nullptr;
  const int nowhere = _open(kNullDevice, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (nowhere < 0) return nullptr;
  const int own = hadOutput ? _dup(kStandardOutput) : -1;
  std::fflush(stdout);
  const bool moved = _dup2(nowhere, kStandardOutput) == 0;
  _close(nowhere);
  if (own < 0 || !moved) {
    if (own >= 0) _close(own);
    return nullptr;
  }
  // Bytes as they are: text mode would make every LF a CRLF.
  _setmode(own, _O_BINARY);
  _setmode(kStandardError, _O_BINARY);
  FILE* out = _fdopen(own, "wb");
  if (out == nullptr) _close(own);
  return out;
}

int WriteAll(FILE* stream, const std::string& bytes) {
  if (stream == nullptr) return EBADF;
  // The handle itself, so that a pipe whose reader has gone reads as EPIPE.
  const intptr_t osHandle = _get_osfhandle(_fileno(stream));
  if (osHandle < 0) return EBADF;
  const HANDLE handle = reinterpret_cast<HANDLE>(osHandle);
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    DWORD n = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(left < INT_MAX ? left : INT_MAX), &n, nullptr))
      return ErrnoFrom(GetLastError());
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

void KeepRunningWhenOutputFails() {
  // Windows has no SIGPIPE or SIGXFSZ: a failed write only fails.
}

void EndAsReaderGone() {
  _exit(kReaderGoneStatus);
}

}  // namespace platform

/*
 * Gives the program a private copy of its standard output and points descriptor 1 at /dev/null, so
 * that stray prints to stdout cannot mix with the real data. WriteAll writes straight to the
 * descriptor under a stream, past stdio's buffer, and returns 0 or an errno value. Once SIGPIPE
 * and SIGXFSZ are ignored, a write to a closed pipe fails with EPIPE instead of killing the
 * process; EndAsReaderGone brings the deadly default back.
 */
#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

constexpr int kLastStandardFd = STDERR_FILENO;
constexpr int kSignalBase = 128;  // a shell's status for a death by signal N

}  // namespace

FILE* TakeStandardOutput() {
  // Asked before the loop, which opens /dev/null on a closed descriptor 1 and would make it look
  // like a real output.
  const bool hadOutput = fcntl(STDOUT_FILENO, F_GETFD) >= 0;
  // A closed 0, 1 or 2 would be handed out by the next open and mix streams.
  for (int fd = 0; fd <= kLastStandardFd; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return nullptr;
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return nullptr;
  const int own = hadOutput ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kLastStandardFd + 1) : -1;
  // Text already buffered still goes to the real output; after the dup2 it would be lost in
  // /dev/null.
  std::fflush(stdout);
  const bool moved = dup2(nowhere, STDOUT_FILENO) == STDOUT_FILENO;
  close(nowhere);
  if (own < 0 || !moved) {
    if (own >= 0) close(own);
    return nullptr;
  }
  FILE* out = fdopen(own, "w");
  if (out == nullptr) close(own);
  return out;
}

int WriteAll(FILE* stream, const std::string& bytes) {
  if (stream == nullptr) return EBADF;
  const int fd = fileno(stream);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void KeepRunningWhenOutputFails() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void EndAsReaderGone() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  // Reached only if the raise did not end the process.
  _exit(kSignalBase + SIGPIPE);
}

}  // namespace platform

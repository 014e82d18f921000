#include "output/Output.h"

#include "output/Text.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

namespace flash {

namespace {

constexpr char kPrefix[] = "mirel-flash: ";
constexpr int kLastStandardFd = STDERR_FILENO;

}  // namespace

FILE* TakeStandardOutput() {
  const bool hadOutput = fcntl(STDOUT_FILENO, F_GETFD) >= 0;
  // A closed 0, 1 or 2 would be handed out by the next open and mix streams.
  for (int fd = 0; fd <= kLastStandardFd; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return nullptr;
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return nullptr;
  const int own = hadOutput ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kLastStandardFd + 1) : -1;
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

// Straight to the descriptor: a failed write is known at once, and nothing
// of a lost line waits in a buffer to come out later.
int Output::Write(FILE* stream, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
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

void Output::Line(const std::string& line) {
  Own(line + "\n");
}

void Output::Event(const flash::Json& event) {
  Own(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Output::Own(const std::string& bytes) {
  const int error = Write(m_out, bytes);
  if (error == 0) return;
  if (error == EPIPE) m_readerGone.store(true);
  ++m_linesLost;
}

void Output::Message(const std::string& text) {
  std::string lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    lines += kPrefix + text.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Write(m_err, lines);
}

void Output::Draw(const std::string& bytes) {
  Write(m_err, bytes);
}

int Output::Fail(int status, const std::string& text, const std::string& context, const std::string& port) {
  Message(WithContext(text, context));
  if (!m_json) return status;
  flash::Json event{{"event", "error"}, {"status", status}, {"message", FirstLine(text)}};
  if (!port.empty()) event["port"] = port;
  event["detail"] = Detail(text, context);
  Event(event);
  return status;
}

}  // namespace flash

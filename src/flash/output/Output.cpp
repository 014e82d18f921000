/*
 * Carries the program's results to one stream and its messages to another. Line and Event pass
 * through Own, which counts failed writes, while Message and Draw go straight to Write and their
 * failures are not counted. Fail joins both paths: a message always, and an event under JSON.
 */
#include "output/Output.h"

#include "output/Text.h"
#include "platform/StandardStreams.h"

#include <cerrno>

namespace flash {

namespace {

constexpr char kPrefix[] = "mirel-flash: ";

}  // namespace

FILE* TakeStandardOutput() {
  return platform::TakeStandardOutput();
}

// Straight to the descriptor: a failed write is known at once, and nothing
// of a lost line waits in a buffer to come out later.
int Output::Write(FILE* stream, const std::string& bytes) {
  // The lock covers a single call, so text that must stay together has to arrive as one string.
  std::lock_guard<std::mutex> hold(m_lock);
  return platform::WriteAll(stream, bytes);
}

void Output::Line(const std::string& line) {
  Own(line + "\n");
}

void Output::Event(const flash::Json& event) {
  // Indent -1 keeps the object on one line, and the replace handler stops dump from throwing on
  // invalid UTF-8.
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
  // `<=` lets empty text still give one prefixed line.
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

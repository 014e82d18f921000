// Where mirel-flash writes: its own output (text lines or JSON events) on
// standard output, messages and progress on standard error. Every write is
// one whole line (or one redraw) under a lock, so the threads of an --all
// run never interleave inside a line.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace flash {

// Field order as written, so that "event" comes first.
using Json = nlohmann::ordered_json;

// Makes sure descriptors 0 to 2 are open, keeps a private copy of standard
// output for the program's own output, and points descriptor 1 at
// /dev/null: what a library prints there never mixes with list output or
// JSON lines, nor reaches standard error without the prefix (the device
// link's diagnostics come as messages, with --verbose). Call it before
// anything is printed. Null when the program was started without standard
// output.
FILE* TakeStandardOutput();

class Output {
 public:
  Output(FILE* out, FILE* err) : m_out(out), m_err(err) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void SetJson(bool json) { m_json = json; }
  bool Json() const { return m_json; }

  // A line of the command's own output.
  void Line(const std::string& line);
  // One JSON object on its own line; text that is not UTF-8 is replaced.
  void Event(const flash::Json& event);
  // True once a line of the command's own output could not be written;
  // how many were lost; whether the reader had gone away (EPIPE).
  bool OutputLost() const { return m_linesLost.load() > 0; }
  unsigned long LinesLost() const { return m_linesLost.load(); }
  bool ReaderGone() const { return m_readerGone.load(); }
  // A message on standard error, every line of it prefixed "mirel-flash: ".
  void Message(const std::string& text);
  // Bytes for standard error as they are (the terminal progress display).
  void Draw(const std::string& bytes);

  // A failure before any device was chosen: the message and its context on
  // standard error and, under --json, an "error" event with the message's
  // first line (and the port of the device it is about, if one) and, as
  // its "detail", what standard error adds to that line. Returns `status`.
  int Fail(int status, const std::string& text, const std::string& context = "", const std::string& port = "");

 private:
  // Every byte: 0, else the errno of the failed write.
  int Write(FILE* stream, const std::string& bytes);
  void Own(const std::string& bytes);

  FILE* m_out;
  FILE* m_err;
  bool m_json = false;
  std::atomic<unsigned long> m_linesLost{0};
  std::atomic<bool> m_readerGone{false};
  std::mutex m_lock;
};

}  // namespace flash

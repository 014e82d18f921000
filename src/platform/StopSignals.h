// Ctrl-C and its kin end a run between two blocks, never inside a frame.
// On POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken
// by one watcher thread with sigwait. On Windows: Ctrl-C, Ctrl-Break and the
// console closing (or the session ending) reach a console control handler.
// Either side only raises a flag; the runs look at it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

class StopSignals {
 public:
  // Construct it first in main: threads started later (the program's and
  // libusb's) inherit the blocked signals. A signal that the program was
  // started with ignored (nohup) stays ignored.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool Requested() const { return m_requested.load(std::memory_order_acquire); }
  // Sleeps up to `time`; true when a stop was requested (it ends the sleep).
  bool SleepFor(std::chrono::milliseconds time) const;

 private:
  struct Watch;  // the platform's side: the thread or handler that calls Raise
  void Raise();

  std::atomic<bool> m_requested{false};
  mutable std::mutex m_lock;
  mutable std::condition_variable m_wake;
  std::unique_ptr<Watch> m_watch;
};

}  // namespace platform

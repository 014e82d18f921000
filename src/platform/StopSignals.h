// Ctrl-C and its kin: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken by one watcher thread with sigwait, which only raises a
// flag. The runs look at the flag between two blocks, so no signal ever
// cuts a frame short, however often it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>

namespace flash {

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
  void Watch();

  sigset_t m_signals;
  std::atomic<bool> m_requested{false};
  std::atomic<bool> m_quitting{false};
  mutable std::mutex m_lock;
  mutable std::condition_variable m_wake;
  std::thread m_watcher;
};

}  // namespace flash

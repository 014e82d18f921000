#include "platform/StopSignals.h"

#include <pthread.h>

namespace flash {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What the destructor sends the watcher to end it: one of the watched
// signals, taken as "quit" once m_quitting is set.
constexpr int kQuitSignal = SIGTERM;

bool Ignored(int signal) {
  struct sigaction current;
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&m_signals);
  for (int signal : kStopSignals)
    if (!Ignored(signal)) sigaddset(&m_signals, signal);
  sigaddset(&m_signals, kQuitSignal);
  pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
  m_watcher = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  m_quitting.store(true);
  pthread_kill(m_watcher.native_handle(), kQuitSignal);
  m_watcher.join();
}

void StopSignals::Watch() {
  for (;;) {
    int signal = 0;
    if (sigwait(&m_signals, &signal) != 0) continue;
    if (m_quitting.load()) return;
    if (signal == kQuitSignal && Ignored(kQuitSignal)) continue;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_requested.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
  }
}

bool StopSignals::SleepFor(std::chrono::milliseconds time) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_wake.wait_for(hold, time, [this] { return Requested(); });
}

}  // namespace flash

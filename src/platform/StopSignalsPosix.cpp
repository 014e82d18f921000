/*
 * A watcher thread takes the blocked stop signals with sigwait and calls Raise as ordinary code,
 * which may lock a mutex; a signal handler may not. The destructor wakes the same thread with
 * kQuitSignal and joins it.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What the destructor sends the watcher to end it: one of the watched
// signals, taken as "quit" once quitting is set.
constexpr int kQuitSignal = SIGTERM;

bool Ignored(int signal) {
  struct sigaction current;
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

struct StopSignals::Watch {
  sigset_t signals;
  std::atomic<bool> quitting{false};
  std::thread watcher;
};

StopSignals::StopSignals() : m_watch(new Watch) {
  sigset_t& signals = m_watch->signals;
  sigemptyset(&signals);
  for (int signal : kStopSignals)
    if (!Ignored(signal)) sigaddset(&signals, signal);
  // Added even if ignored, because the destructor uses it to wake sigwait.
  sigaddset(&signals, kQuitSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  m_watch->watcher = std::thread([this] {
    for (;;) {
      int signal = 0;
      if (sigwait(&m_watch->signals, &signal) != 0) continue;
      if (m_watch->quitting.load()) return;
      // An ignored SIGTERM is in the set for quitting alone, so it must not count as a stop
      // request.
      if (signal == kQuitSignal && Ignored(kQuitSignal)) continue;
      Raise();
    }
  });
}

StopSignals::~StopSignals() {
  // Set before the signal is sent: otherwise the watcher could take it for a stop request, wait
  // again and leave join hanging.
  m_watch->quitting.store(true);
  pthread_kill(m_watch->watcher.native_handle(), kQuitSignal);
  m_watch->watcher.join();
}

}  // namespace platform

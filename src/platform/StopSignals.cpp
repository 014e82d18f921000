// What both sides share: the flag and the sleep that it ends.
#include "platform/StopSignals.h"

namespace platform {

void StopSignals::Raise() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requested.store(true, std::memory_order_release);
  }
  m_wake.notify_all();
}

bool StopSignals::SleepFor(std::chrono::milliseconds time) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_wake.wait_for(hold, time, [this] { return Requested(); });
}

}  // namespace platform

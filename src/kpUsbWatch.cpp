/*
 * Feeds two sources of change into one flag. With hotplug, a thread runs libusb's event loop,
 * whose callback sets the flag and notifies the waiter; without it, the waiter sets the flag
 * itself once its next look is due. The constructor settles which way applies, and a null context
 * marks the second. The lock guards the flag, which WaitForChange hands out once, so several
 * events before a wait count as one change.
 */
#include "kpUsbWatch.h"

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

constexpr char kWatchVariable[] = "MIREL_USB_WATCH";
constexpr char kWatchLook[] = "look";

bool LookingAsked() {
  const char* value = std::getenv(kWatchVariable);
  return value != nullptr && std::strcmp(value, kWatchLook) == 0;
}

// How long the event thread waits in libusb at a time, so that it sees
// that it should end; the destructor's wake-up does not reach libusb.
constexpr int kEventSliceMs = 100;
constexpr long kMicrosecondsPerMillisecond = 1000;

int OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* watch) {
  static_cast<kpUsbWatch*>(watch)->Wake();
  return 0;  // stay registered
}

}  // namespace

kpUsbWatch::kpUsbWatch(uint16_t vendorId, uint16_t productId, Mode mode)
    : m_nextLook(std::chrono::steady_clock::now() + kLookInterval) {
  if (mode == Mode::Look || LookingAsked() || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return;
  if (libusb_init(&m_context) != 0) {
    m_context = nullptr;
    return;
  }
  const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
  if (libusb_hotplug_register_callback(m_context, events, 0, vendorId, productId, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug,
                                       this, &m_handle) != LIBUSB_SUCCESS) {
    libusb_exit(m_context);
    m_context = nullptr;
    return;
  }
  try {
    m_events = std::thread([this] { HandleEvents(); });
  } catch (const std::system_error&) {
    libusb_hotplug_deregister_callback(m_context, m_handle);
    libusb_exit(m_context);
    m_context = nullptr;
  }
}

kpUsbWatch::~kpUsbWatch() {
  if (m_context == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  // The thread works on the context, so it must end before the callback and context go; that can
  // take about one slice.
  m_events.join();
  libusb_hotplug_deregister_callback(m_context, m_handle);
  libusb_exit(m_context);
}

void kpUsbWatch::HandleEvents() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping) return;
    }
    // 100 ms times 1000 is 100000 microseconds, below the million at which tv_usec would be out of
    // range.
    timeval slice{0, kEventSliceMs * kMicrosecondsPerMillisecond};
    libusb_handle_events_timeout_completed(m_context, &slice, nullptr);
  }
}

void kpUsbWatch::Wake() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_changed = true;
  }
  m_wake.notify_all();
}

bool kpUsbWatch::WaitForChange(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> hold(m_lock);
  Clock::time_point until = Clock::now() + limit;
  // Without events the next look ends the wait like a change would.
  if (m_context == nullptr) until = std::min(until, m_nextLook);
  // The flag is tested before sleeping, so an earlier Wake returns at once.
  m_wake.wait_until(hold, until, [this] { return m_changed; });
  const Clock::time_point now = Clock::now();
  if (m_context == nullptr && now >= m_nextLook) {
    // Counted from now, so a late caller gets one look, not a burst: due at 250 ms but reached at
    // 900, the next is at 1150.
    m_nextLook = now + kLookInterval;
    m_changed = true;
  }
  const bool changed = m_changed;
  m_changed = false;
  return changed;
}

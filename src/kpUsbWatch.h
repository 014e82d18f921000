// Tells when matching devices may have come or gone, so that a caller can
// list them again: libusb's hotplug events where the platform has them,
// else a look at a fixed interval (Windows, where libusb has no hotplug).
// It only wakes the caller; the list itself is kpUsbDevice::List, so both
// ways see the bus the same way. MIREL_USB_WATCH=look in the environment
// makes Auto look as on Windows, so that the tests run that path here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct libusb_context;

class kpUsbWatch {
 public:
  enum class Mode {
    Auto,  // hotplug events where libusb has them (and looking is not asked for), else looks
    Look,  // looks at kLookInterval only
  };
  // How often a device is looked for without hotplug events; waiting for
  // a device looks as often.
  static constexpr std::chrono::milliseconds kLookInterval{250};

  kpUsbWatch(uint16_t vendorId, uint16_t productId, Mode mode = Mode::Auto);
  ~kpUsbWatch();
  kpUsbWatch(const kpUsbWatch&) = delete;
  kpUsbWatch& operator=(const kpUsbWatch&) = delete;

  // True when hotplug events arrive; false when it looks at intervals.
  bool Hotplug() const { return m_context != nullptr; }
  // Waits until a matching device may have arrived or left, Wake was
  // called, or `limit` has passed; true unless the limit passed with
  // nothing seen. Without hotplug events every look interval counts as a
  // change.
  bool WaitForChange(std::chrono::milliseconds limit);
  // Ends the current or next wait at once (from any thread).
  void Wake();

 private:
  void HandleEvents();

  libusb_context* m_context = nullptr;  // null without hotplug events
  int m_handle = 0;                     // of the registered callback
  bool m_stopping = false;              // the event thread ends (under m_lock)
  bool m_changed = false;               // since the last wait (under m_lock)
  std::chrono::steady_clock::time_point m_nextLook;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::thread m_events;
};

// Presents a MirelDevice to libusb through umockdev's emulated usbfs, in
// this process. The process must run under umockdev's preload (the test
// binaries are started through umockdev-wrapper). While a UsbTestbed
// lives, libusb_init() in this process sees the emulated bus.
#pragma once

#include "MirelDevice.h"

#include <memory>

namespace mirel {

struct TestbedOptions {
  // How many matching devices to attach: 0 (no device at all), 1, or 2.
  // With 2, the first one (the one libusb lists first) cannot be opened
  // (its node is missing: libusb_open gives LIBUSB_ERROR_NO_DEVICE) and the
  // second is backed by the model.
  int devices = 1;
  // The device reports zero configurations.
  bool noConfiguration = false;
  // Claiming the interface fails with EBUSY, as when another program
  // holds it.
  bool interfaceBusy = false;
};

class UsbTestbed {
 public:
  explicit UsbTestbed(MirelDevice& device, TestbedOptions options = {});
  // Unplugs the device and removes the testbed's files. A libusb handle
  // still open then gets LIBUSB_ERROR_NO_DEVICE; the files stay until it
  // is closed (at the latest until the process exits).
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Pulls the device out now: pending transfers fail with ENODEV, later
  // ones are refused, and a remove uevent goes out. Replies already
  // collected by the host stay readable, as with the kernel.
  void Unplug();
  bool Plugged() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mirel

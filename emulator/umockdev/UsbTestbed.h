// Presents MirelDevices to libusb through umockdev's emulated usbfs, in
// this process. The process must run under umockdev's preload (the test
// binaries are started through umockdev-wrapper). While a UsbTestbed
// lives, libusb_init() in this process sees the emulated bus.
#pragma once

#include "device/MirelDevice.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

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
  // Setting the device's configuration fails (EIO).
  bool failSetConfiguration = false;
};

// One device on a bus of several.
struct BusDevice {
  // The model behind the node; it must outlive the testbed. Without one
  // the device is listed but its node is missing (libusb_open gives
  // LIBUSB_ERROR_NO_DEVICE).
  MirelDevice* model = nullptr;
  bool noConfiguration = false;
  bool interfaceBusy = false;
  bool failSetConfiguration = false;
  // The node has mode 0000: libusb_open as any user but root gives
  // LIBUSB_ERROR_ACCESS. Only meaningful with BusOptions::shared.
  bool denyAccess = false;
  // Not on the bus until PlugIn() or PlugInAfter().
  bool later = false;
  // The port it is plugged into, as Linux names it ("1-4.2": bus 1, port 4
  // of the root hub, port 2 of the hub there); see UsbTestbed. Empty:
  // the bus chooses.
  std::string port;
  // Another device may have the same port when one of the two is plugged
  // in later: one whose time comes while the port is taken is plugged in
  // once the other has left, as an operator waits for the socket.
};

// The error in a port name as BusDevice::port takes it, or "" when it is
// well formed: bus 1, then 1 to 7 port numbers of 1 to 255 joined by '.'.
std::string PortError(const std::string& port);

// Given a child of the testbed's that is to add a device ("device") or
// send a uevent ("add", "remove"), returns its wait status once it has
// ended. See BusOptions::childProbe.
using ChildProbe = std::function<int(pid_t child, const char* what)>;

struct BusOptions {
  // Every user may use the bus (libusb creates a socket in the testbed's
  // root, so that becomes world-writable and sticky like /tmp; nodes and
  // ioctl sockets become read-write for all), except the denied nodes.
  bool shared = false;
  // Told of every device put on the bus or pulled out (its index and
  // port), on the thread that does it, under the bus's lock: it must not
  // call the testbed. `at` is when (MonotonicClock.h): for a plug, taken
  // before the device is on the bus, for an unplug once it is off, so no
  // client can have seen the change before `at`.
  std::function<void(size_t index, const std::string& port, bool plugged, int64_t at)> onChange;
  // For tests of a child that dies part way: umockdev's adds and uevents
  // run in children, since umockdev may abort in them (a failed child is
  // tried again). With a probe, each child stops itself (SIGSTOP) under
  // PTRACE_TRACEME before it starts, and the probe runs it to its end; one
  // still running after a while (stuck on a lock held at the fork) is
  // killed, which the probe then sees.
  ChildProbe childProbe;
};

class UsbTestbed {
 public:
  static constexpr size_t kMaxDevices = 16;

  explicit UsbTestbed(MirelDevice& device, TestbedOptions options = {});
  // At most kMaxDevices devices. Without ports, device K is the K-th that
  // libusb lists (of a fresh list: a device plugged in later goes to the
  // front of an existing libusb context's list), each on a port of the
  // root hub. With ports (every device has one, or none does), each is
  // where its port says, behind a hub for every hub of the chain (listed,
  // never opened), and libusb lists them in the reverse text order of the
  // ports. Throws std::invalid_argument for a malformed or doubled port.
  explicit UsbTestbed(std::vector<BusDevice> devices, BusOptions options = {});
  // Unplugs the devices and removes the testbed's files. A libusb handle
  // still open then gets LIBUSB_ERROR_NO_DEVICE; the files stay until it
  // is closed (at the latest until the process exits).
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // A testbed that goes while a host has one of its nodes open is kept
  // (answering ENODEV) until a later testbed comes or goes once the host
  // has closed it. This waits at most `limit` for the hosts to close the
  // nodes of every testbed kept so, and finalises each whose nodes are
  // closed; true when none is kept any more.
  static bool ReleaseRetired(std::chrono::milliseconds limit);

  // Pulls every device out now: pending transfers fail with ENODEV, later
  // ones are refused, and a remove uevent goes out. Replies already
  // collected by the host stay readable, as with the kernel.
  void Unplug();
  // True while a device with a model is on the bus.
  bool Plugged() const;

  size_t Devices() const;
  // Where device `index` is plugged in ("1-4.2").
  std::string Port(size_t index) const;
  void Unplug(size_t index);
  bool Plugged(size_t index) const;
  // What the hosts hold of device `index` right now, or of all devices:
  // interfaces claimed (over every process), and the descriptors this
  // process has open on the node. The handler is not told when a node is
  // closed, so open nodes are counted in /proc/self/fd.
  size_t Claims() const;
  size_t Claims(size_t index) const;
  size_t OpenHandles() const;
  size_t OpenHandles(size_t index) const;
  // Puts a device made with `later` on the bus, with an add uevent. Once
  // only: an unplugged device stays out.
  void PlugIn(size_t index);
  // PlugIn from a thread of the testbed, delay from now; cancelled if the
  // testbed goes first.
  void PlugInAfter(size_t index, std::chrono::milliseconds delay);
  // Unplug from a thread of the testbed, delay from now.
  void UnplugAfter(size_t index, std::chrono::milliseconds delay);
  // Unplugs the device `delay` after a host has let go of it (no interface
  // claimed) once at least one PROGRAM frame reached it since it was
  // plugged in: an operator taking a board out once it is done, or has
  // failed. With `afterReadBack`, once a GET_INFO followed a SET_INFO
  // instead: a board that is given its serial after its image is done
  // once the host has read that serial back.
  void UnplugWhenDone(size_t index, std::chrono::milliseconds delay, bool afterReadBack = false);

  // umockdev's root folder (UMOCKDEV_DIR).
  std::string RootDir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mirel

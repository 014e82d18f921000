#include "UsbTestbed.h"

#include "DeviceDescription.h"
#include "Preload.h"
#include "UsbfsEmulation.h"

#include <umockdev.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace mirel {
namespace {

// libusb lists devices in the reverse order of their sysfs names, so the
// one that cannot be opened gets the later name to come first.
constexpr const char* kModelName = "1-1";
constexpr unsigned kModelDevnum = 2;
constexpr const char* kDeadName = "1-2";
constexpr unsigned kDeadDevnum = 3;

void AddDevice(UMockdevTestbed* testbed, const std::string& description) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev rejected the device: " + message);
  }
}

}  // namespace

struct UsbTestbed::Impl {
  MirelDevice& device;
  TestbedOptions options;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::unique_ptr<UsbfsEmulation> emulation;
  std::mutex mutex;
  bool plugged = false;

  Impl(MirelDevice& d, TestbedOptions o) : device(d), options(o) {}
  void Unplug();
};

UsbTestbed::UsbTestbed(MirelDevice& device, TestbedOptions options)
    : m_impl(std::make_unique<Impl>(device, options)) {
  if (!UnderUmockdevPreload())
    throw std::runtime_error(
        "UsbTestbed needs umockdev's preload: run the program through "
        "umockdev-wrapper");
  if (options.devices < 0 || options.devices > 2)
    throw std::invalid_argument("UsbTestbed: devices must be 0, 1 or 2");
  Impl& impl = *m_impl;
  impl.testbed = umockdev_testbed_new();
  if (options.devices == 0) return;

  const bool configured = !options.noConfiguration;
  try {
    if (options.devices == 2) {
      // A listed device whose node is missing: libusb_open fails on it.
      AddDevice(impl.testbed, usb::SysfsDescription(kDeadName, kDeadDevnum, configured));
      gchar* root = umockdev_testbed_get_root_dir(impl.testbed);
      const std::string node = std::string(root) + usb::DeviceNode(kDeadDevnum);
      g_free(root);
      unlink(node.c_str());
    }
    AddDevice(impl.testbed, usb::SysfsDescription(kModelName, kModelDevnum, configured));
  } catch (...) {
    g_object_unref(impl.testbed);
    throw;
  }

  impl.emulation = std::make_unique<UsbfsEmulation>(device, configured,
                                                    [&impl] { impl.Unplug(); });
  impl.handler = umockdev_ioctl_base_new();
  g_signal_connect(impl.handler, "handle-ioctl", G_CALLBACK(UsbfsEmulation::OnIoctl),
                   impl.emulation.get());
  g_signal_connect(impl.handler, "client-vanished",
                   G_CALLBACK(UsbfsEmulation::OnClientVanished), impl.emulation.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl.testbed, usb::DeviceNode(kModelDevnum).c_str(),
                                     impl.handler, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(impl.handler);
    g_object_unref(impl.testbed);
    throw std::runtime_error("umockdev cannot emulate the node: " + message);
  }
  device.Replugged();
  impl.plugged = true;
}

UsbTestbed::~UsbTestbed() {
  Impl& impl = *m_impl;
  impl.Unplug();
  if (impl.handler) g_object_unref(impl.handler);
  g_object_unref(impl.testbed);
}

void UsbTestbed::Impl::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged) return;
    plugged = false;
  }
  emulation->Disconnect();
  const std::string syspath = usb::SysfsPath(kModelName);
  umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, syspath.c_str());
}

void UsbTestbed::Unplug() { m_impl->Unplug(); }

bool UsbTestbed::Plugged() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->plugged;
}

}  // namespace mirel

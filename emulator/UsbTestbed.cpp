#include "UsbTestbed.h"

#include "DeviceDescription.h"
#include "Preload.h"
#include "UsbfsEmulation.h"

#include <ftw.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirel {
namespace {

// libusb lists devices in the reverse order of their sysfs names, so the
// one that cannot be opened gets the later name to come first.
constexpr const char* kModelName = "1-1";
constexpr unsigned kModelDevnum = 2;
constexpr const char* kDeadName = "1-2";
constexpr unsigned kDeadDevnum = 3;
constexpr const char* kEmulationKey = "mirel-emulation";
constexpr const char* kDirVariable = "UMOCKDEV_DIR";
constexpr int kRemoveFdLimit = 16;

void AddDevice(UMockdevTestbed* testbed, const std::string& description) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev rejected the device: " + message);
  }
}

std::string RootDir(UMockdevTestbed* testbed) {
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::string dir = root;
  g_free(root);
  return dir;
}

// A testbed whose node a client still had open when its UsbTestbed went
// away. Finalising it then would stop umockdev's worker while the client's
// socket stays open, and the client's next ioctl would wait forever. So
// it keeps answering (ENODEV) until the client closes the node.
struct Retired {
  UMockdevTestbed* testbed;
  UMockdevIoctlBase* handler;
  UsbfsEmulation* emulation;
  std::string root;
};

std::mutex g_retiredMutex;
std::vector<Retired> g_retired;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// At exit nothing may block on a client, so only the files go.
void RemoveRetiredFiles() {
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  for (const Retired& r : g_retired)
    nftw(r.root.c_str(), RemoveEntry, kRemoveFdLimit, FTW_DEPTH | FTW_PHYS);
}

// Finalises the retired testbeds nobody uses any more. A testbed clears
// UMOCKDEV_DIR when it is finalised, which must not hit a live one.
void ReleaseUnusedRetired() {
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  for (auto it = g_retired.begin(); it != g_retired.end();) {
    if (it->emulation->Clients() > 0) {
      ++it;
      continue;
    }
    const char* dir = std::getenv(kDirVariable);
    const std::string saved = dir ? dir : "";
    g_object_unref(it->handler);
    g_object_unref(it->testbed);
    if (!saved.empty()) setenv(kDirVariable, saved.c_str(), 1);
    it = g_retired.erase(it);
  }
}

void Retire(Retired retired) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemoveRetiredFiles); });
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  g_retired.push_back(std::move(retired));
}

}  // namespace

struct UsbTestbed::Impl {
  MirelDevice& device;
  TestbedOptions options;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  UsbfsEmulation* emulation = nullptr;  // owned by the handler
  std::mutex mutex;
  bool plugged = false;

  Impl(MirelDevice& d, TestbedOptions o) : device(d), options(o) {}
  void AddDevices();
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
  ReleaseUnusedRetired();
  m_impl->testbed = umockdev_testbed_new();
  try {
    m_impl->AddDevices();
  } catch (...) {
    if (m_impl->handler) g_object_unref(m_impl->handler);
    g_object_unref(m_impl->testbed);
    throw;
  }
}

void UsbTestbed::Impl::AddDevices() {
  if (options.devices == 0) return;
  const bool configured = !options.noConfiguration;
  if (options.devices == 2) {
    // Listed, but its node is missing: libusb_open fails on it.
    AddDevice(testbed, usb::SysfsDescription(kDeadName, kDeadDevnum, configured));
    unlink((RootDir(testbed) + usb::DeviceNode(kDeadDevnum)).c_str());
  }
  AddDevice(testbed, usb::SysfsDescription(kModelName, kModelDevnum, configured));

  emulation = new UsbfsEmulation(device, configured, options.interfaceBusy, [this] { Unplug(); });
  handler = umockdev_ioctl_base_new();
  // umockdev keeps the handler while a client has the node open; the
  // emulation goes with it.
  g_object_set_data_full(G_OBJECT(handler), kEmulationKey, emulation,
                         [](gpointer p) { delete static_cast<UsbfsEmulation*>(p); });
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(UsbfsEmulation::OnIoctl), emulation);
  g_signal_connect(handler, "client-connected",
                   G_CALLBACK(UsbfsEmulation::OnClientConnected), emulation);
  g_signal_connect(handler, "client-vanished",
                   G_CALLBACK(UsbfsEmulation::OnClientVanished), emulation);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, usb::DeviceNode(kModelDevnum).c_str(),
                                     handler, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev cannot emulate the node: " + message);
  }
  device.Replugged();
  plugged = true;
}

UsbTestbed::~UsbTestbed() {
  Impl& impl = *m_impl;
  if (impl.emulation) impl.emulation->DetachOwner();
  impl.Unplug();
  if (impl.emulation && impl.emulation->Clients() > 0) {
    Retire({impl.testbed, impl.handler, impl.emulation, RootDir(impl.testbed)});
    return;
  }
  if (impl.handler) g_object_unref(impl.handler);
  g_object_unref(impl.testbed);
}

void UsbTestbed::Impl::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged) return;
    plugged = false;
  }
  // Disconnect first: no transfer may complete once the remove is seen.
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

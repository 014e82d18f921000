/*
 * Builds the text from which umockdev creates a USB device's sysfs entry and node. The emulated
 * device and the hub differ in their ids and descriptor bytes, and both go through Entry, which
 * lays out the records. The path and node helpers give callers the same names that the text uses,
 * so a change to either has to be made in both places.
 */
#include "umockdev/SysfsEntry.h"

#include "device/DeviceDescription.h"

#include <cstdio>
#include <vector>

namespace mirel::usb {
namespace {

// The hub: a common USB 2.0 hub's identity, one interface of hub class with
// its status-change endpoint.
constexpr uint16_t kHubVendorId = 0x05E3;
constexpr uint16_t kHubProductId = 0x0608;
constexpr uint16_t kHubRelease = 0x6077;
constexpr uint8_t kClassHub = 9;
constexpr uint8_t kHubProtocolSingleTt = 1;
// Bit 7 marks an IN endpoint; the number is 1.
constexpr uint8_t kHubStatusEndpoint = 0x81;
constexpr uint16_t kHubStatusPacket = 1;
constexpr uint8_t kHubStatusInterval = 12;
constexpr uint8_t kAttributesSelfPowered = 0xE0;

#pragma pack(push, 1)
// Copied out as raw bytes, so it must stay packed and in this order: the device descriptor, then
// the configuration with its interface and endpoint.
struct HubDescriptors {
  DeviceDescriptor device;
  ConfigurationDescriptor configuration;
  InterfaceDescriptor interface;
  EndpointDescriptor status;
};
#pragma pack(pop)

HubDescriptors Hub() {
  HubDescriptors hub{};
  hub.device = {sizeof(DeviceDescriptor),
                kDescriptorDevice,
                Le16::Of(kUsbRelease),
                kClassHub,
                0,
                kHubProtocolSingleTt,
                kControlMaxPacket,
                Le16::Of(kHubVendorId),
                Le16::Of(kHubProductId),
                Le16::Of(kHubRelease),
                0,
                0,
                0,
                1};
  // The total length covers the configuration, interface and endpoint but not the device
  // descriptor: 9 + 9 + 7 = 25 with USB's standard sizes.
  hub.configuration = {sizeof(ConfigurationDescriptor),
                       kDescriptorConfiguration,
                       Le16::Of(sizeof(HubDescriptors) - sizeof(DeviceDescriptor)),
                       1,
                       kConfigurationValue,
                       0,
                       kAttributesSelfPowered,
                       0};
  hub.interface = {sizeof(InterfaceDescriptor), kDescriptorInterface, 0, 0, 1, kClassHub, 0, 0, 0};
  hub.status = {sizeof(EndpointDescriptor), kDescriptorEndpoint,        kHubStatusEndpoint,
                kTransferInterrupt,         Le16::Of(kHubStatusPacket), kHubStatusInterval};
  return hub;
}

// Two digits per byte with nothing between them: 0x05, 0xE3 gives "05E3". The buffer's third char
// is for the terminating zero.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// umockdev's text for one usb_device entry with these ids and descriptors.
std::string Entry(const std::string& name, unsigned devnum, uint16_t vendor, uint16_t product, uint16_t release,
                  const std::vector<uint8_t>& descriptors, bool withConfiguration) {
  char ids[128];
  std::snprintf(ids, sizeof ids, "%04x/%x/%x", vendor, product, release);
  // Copied because ids is overwritten next. For the hub this is "05e3/608/6077".
  const std::string productText = ids;
  // Each value gets a backslash and an n as text, then a real newline that ends the record.
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vendor, product);
  const std::string node = DeviceNode(devnum);
  const std::string bus = std::to_string(kBusNumber);
  const std::string dev = std::to_string(devnum);
  char padded[16];
  // The E: records take three digits and the A: records plain ones: address 2 is "002" in DEVNUM
  // and "2" in devnum.
  std::snprintf(padded, sizeof padded, "%03u", kBusNumber);
  const std::string busPadded = padded;
  std::snprintf(padded, sizeof padded, "%03u", devnum);
  const std::string devPadded = padded;
  // The N: record names the node relative to /dev, as in "bus/usb/001/002", while DEVNAME keeps
  // the full path.
  const std::string devPrefix = "/dev/";
  // sysfs values end in a newline (escaped here), as the kernel's do.
  return "P: /devices/usb1/" + name + "\n" + "N: " + node.substr(devPrefix.size()) + "\n" +
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DEVNAME=" +
         node + "\n" + "E: BUSNUM=" + busPadded + "\n" + "E: DEVNUM=" + devPadded + "\n" + "E: PRODUCT=" + productText +
         "\n" + "A: busnum=" + bus + "\\n\n" + "A: devnum=" + dev + "\\n\n" + "A: speed=" + std::to_string(kSpeedMbps) +
         "\\n\n" + ids + "A: bConfigurationValue=" + (withConfiguration ? std::to_string(kConfigurationValue) : "") +
         "\\n\n" + "A: bNumConfigurations=" + (withConfiguration ? "1" : "0") + "\\n\n" +
         "H: descriptors=" + Hex(descriptors) + "\n";
}

}  // namespace

// Must match the P: record in Entry, which leaves out "/sys": uevents and the removal find the
// device by this path.
std::string SysfsPath(const std::string& name) {
  return "/sys/devices/usb1/" + name;
}

// The path is as the host sees it; the testbed puts its root folder in front to reach the real
// file.
std::string DeviceNode(unsigned devnum) {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", kBusNumber, devnum);
  return node;
}

// Without a configuration, only the device descriptor is listed, bConfigurationValue is empty and
// bNumConfigurations is 0. The flag also goes to DeviceDescriptorBytes, so the descriptor and the
// attributes are built from the same choice.
std::string SysfsDescription(const std::string& name, unsigned devnum, bool withConfiguration) {
  auto descriptors = DeviceDescriptorBytes(withConfiguration);
  if (withConfiguration) {
    auto config = ConfigurationDescriptorBytes();
    // The configuration follows the device descriptor directly, the layout of the kernel's
    // descriptors file, which libusb reads.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
  }
  return Entry(name, devnum, kVendorId, kProductId, kDeviceRelease, descriptors, withConfiguration);
}

std::string HubSysfsDescription(const std::string& name, unsigned devnum) {
  return Entry(name, devnum, kHubVendorId, kHubProductId, kHubRelease, BytesOf(Hub()), true);
}

}  // namespace mirel::usb

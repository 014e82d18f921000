#include "device/DeviceDescription.h"

#include <cstdio>

namespace mirel::usb {
namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kDeviceDescriptorSize = 18;
constexpr uint8_t kConfigurationDescriptorSize = 9;
constexpr uint8_t kInterfaceDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptorSize = 7;
constexpr uint16_t kUsbRelease = 0x0200;  // bcdUSB
constexpr uint8_t kControlMaxPacket = 64;
constexpr uint8_t kAttributesBusPowered = 0x80;
constexpr uint8_t kMaxPower2mA = 50;  // 100 mA
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
// The hub: a common USB 2.0 hub's identity, one interface of hub class with
// its status-change endpoint.
constexpr uint16_t kHubVendorId = 0x05E3;
constexpr uint16_t kHubProductId = 0x0608;
constexpr uint16_t kHubRelease = 0x6077;
constexpr uint8_t kClassHub = 9;
constexpr uint8_t kHubProtocolSingleTt = 1;
constexpr uint8_t kHubStatusEndpoint = 0x81;
constexpr uint16_t kHubStatusPacket = 1;
constexpr uint8_t kHubStatusInterval = 12;
constexpr uint8_t kAttributesSelfPowered = 0xE0;

uint8_t Lo(uint16_t v) {
  return static_cast<uint8_t>(v);
}
uint8_t Hi(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> Endpoint(uint8_t address) {
  return {kEndpointDescriptorSize, kDescriptorEndpoint, address, kTransferBulk,
          Lo(kMaxPacketSize),      Hi(kMaxPacketSize),  0};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(bool withConfiguration) {
  return {kDeviceDescriptorSize,
          kDescriptorDevice,
          Lo(kUsbRelease),
          Hi(kUsbRelease),
          0,
          0,
          0,
          kControlMaxPacket,
          Lo(kVendorId),
          Hi(kVendorId),
          Lo(kProductId),
          Hi(kProductId),
          Lo(kDeviceRelease),
          Hi(kDeviceRelease),
          0,
          0,
          0,
          static_cast<uint8_t>(withConfiguration ? 1 : 0)};
}

std::vector<uint8_t> ConfigurationDescriptor() {
  constexpr uint16_t kTotal = kConfigurationDescriptorSize + kInterfaceDescriptorSize + 2 * kEndpointDescriptorSize;
  std::vector<uint8_t> bytes = {kConfigurationDescriptorSize,
                                kDescriptorConfiguration,
                                Lo(kTotal),
                                Hi(kTotal),
                                1,
                                kConfigurationValue,
                                0,
                                kAttributesBusPowered,
                                kMaxPower2mA,
                                kInterfaceDescriptorSize,
                                kDescriptorInterface,
                                kInterfaceNumber,
                                0,
                                2,
                                kClassVendor,
                                0,
                                0,
                                0};
  // IN first: the order the real device lists them in.
  for (uint8_t address : {kEndpointIn, kEndpointOut}) {
    auto ep = Endpoint(address);
    bytes.insert(bytes.end(), ep.begin(), ep.end());
  }
  return bytes;
}

std::string SysfsPath(const std::string& name) {
  return "/sys/devices/usb1/" + name;
}

std::string DeviceNode(unsigned devnum) {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", kBusNumber, devnum);
  return node;
}

namespace {

// umockdev's text for one usb_device entry with these ids and descriptors.
std::string Entry(const std::string& name, unsigned devnum, uint16_t vendor, uint16_t product, uint16_t release,
                  const std::vector<uint8_t>& descriptors, bool withConfiguration) {
  char ids[128];
  std::snprintf(ids, sizeof ids, "%04x/%x/%x", vendor, product, release);
  const std::string productText = ids;
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vendor, product);
  const std::string node = DeviceNode(devnum);
  const std::string bus = std::to_string(kBusNumber);
  const std::string dev = std::to_string(devnum);
  char padded[16];
  std::snprintf(padded, sizeof padded, "%03u", kBusNumber);
  const std::string busPadded = padded;
  std::snprintf(padded, sizeof padded, "%03u", devnum);
  const std::string devPadded = padded;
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

std::string SysfsDescription(const std::string& name, unsigned devnum, bool withConfiguration) {
  auto descriptors = DeviceDescriptor(withConfiguration);
  if (withConfiguration) {
    auto config = ConfigurationDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
  }
  return Entry(name, devnum, kVendorId, kProductId, kDeviceRelease, descriptors, withConfiguration);
}

std::string HubSysfsDescription(const std::string& name, unsigned devnum) {
  constexpr uint16_t kTotal = kConfigurationDescriptorSize + kInterfaceDescriptorSize + kEndpointDescriptorSize;
  const std::vector<uint8_t> descriptors = {
      kDeviceDescriptorSize, kDescriptorDevice, Lo(kUsbRelease), Hi(kUsbRelease), kClassHub, 0, kHubProtocolSingleTt,
      kControlMaxPacket, Lo(kHubVendorId), Hi(kHubVendorId), Lo(kHubProductId), Hi(kHubProductId), Lo(kHubRelease),
      Hi(kHubRelease), 0, 0, 0, 1,
      // configuration
      kConfigurationDescriptorSize, kDescriptorConfiguration, Lo(kTotal), Hi(kTotal), 1, kConfigurationValue, 0,
      kAttributesSelfPowered, 0,
      // interface
      kInterfaceDescriptorSize, kDescriptorInterface, 0, 0, 1, kClassHub, 0, 0, 0,
      // endpoint
      kEndpointDescriptorSize, kDescriptorEndpoint, kHubStatusEndpoint, kTransferInterrupt, Lo(kHubStatusPacket),
      Hi(kHubStatusPacket), kHubStatusInterval};
  return Entry(name, devnum, kHubVendorId, kHubProductId, kHubRelease, descriptors, true);
}

}  // namespace mirel::usb

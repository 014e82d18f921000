/*
 * Builds what the emulated bus says about the device: its binary USB descriptors, and the umockdev
 * text that carries them in hex beside the udev properties and sysfs attributes. SysfsDescription
 * draws on the other functions, placing the configuration descriptor right after the device
 * descriptor when there is one. Whether a configuration exists shows in the descriptors and in two
 * attributes, and these have to agree. The functions keep no state, so the same arguments give the
 * same description.
 */
#include "DeviceDescription.h"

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
// USB wants bit 7 set in each configuration descriptor; it is the clear bit 6 that says the device
// is not self-powered.
constexpr uint8_t kAttributesBusPowered = 0x80;
constexpr uint8_t kMaxPower2mA = 50;  // 100 mA
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kTransferBulk = 2;

// USB sends 16-bit fields low byte first, so Lo goes before Hi: 0x0200 becomes 00 02.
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

// The three zeros after the USB release leave class, subclass and protocol to the interface; the
// three before the last byte say there are no string descriptors. The last byte counts
// configurations, so it must be 0 when none is appended.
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
  // The total covers the whole block, not just the first descriptor: 9 + 9 + 2 * 7 = 32, sent as
  // 20 00. An endpoint added below must be counted here and in the interface's endpoint count, or
  // a host would read too little.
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

// Must stay the "P:" path of SysfsDescription with /sys in front, since UsbTestbed removes the
// device by this path.
std::string SysfsPath(const std::string& name) {
  return "/sys/devices/usb1/" + name;
}

std::string DeviceNode(unsigned devnum) {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", kBusNumber, devnum);
  return node;
}

std::string SysfsDescription(const std::string& name, unsigned devnum, bool withConfiguration) {
  auto descriptors = DeviceDescriptor(withConfiguration);
  if (withConfiguration) {
    auto config = ConfigurationDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
  }
  char ids[128];
  // PRODUCT drops leading zeros from the product id while the idProduct attribute keeps four
  // digits: 0x0b40 is "b40" here and "0b40" there. The text is copied out because the buffer is
  // used again for the attribute lines.
  std::snprintf(ids, sizeof ids, "%04x/%x/%x", kVendorId, kProductId, kDeviceRelease);
  const std::string product = ids;
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", kVendorId, kProductId);
  const std::string node = DeviceNode(devnum);
  const std::string bus = std::to_string(kBusNumber);
  const std::string dev = std::to_string(devnum);
  char padded[16];
  std::snprintf(padded, sizeof padded, "%03u", kBusNumber);
  const std::string busPadded = padded;
  std::snprintf(padded, sizeof padded, "%03u", devnum);
  const std::string devPadded = padded;
  // The "N:" line takes the node relative to /dev, such as bus/usb/001/002, while DEVNAME takes
  // the full path.
  const std::string devPrefix = "/dev/";
  // sysfs values end in a newline (escaped here), as the kernel's do.
  return "P: /devices/usb1/" + name + "\n" + "N: " + node.substr(devPrefix.size()) + "\n" +
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DEVNAME=" +
         node + "\n" + "E: BUSNUM=" + busPadded + "\n" + "E: DEVNUM=" + devPadded + "\n" + "E: PRODUCT=" + product +
         "\n" + "A: busnum=" + bus + "\\n\n" + "A: devnum=" + dev + "\\n\n" + "A: speed=" + std::to_string(kSpeedMbps) +
         "\\n\n" + ids + "A: bConfigurationValue=" + (withConfiguration ? std::to_string(kConfigurationValue) : "") +
         "\\n\n" + "A: bNumConfigurations=" + (withConfiguration ? "1" : "0") + "\\n\n" +
         "H: descriptors=" + Hex(descriptors) + "\n";
}

}  // namespace mirel::usb

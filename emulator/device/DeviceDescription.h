// What the Mirel device is on the wire, for every transport that presents
// it (umockdev's usbfs, the kernel's FunctionFS): its identity, its
// descriptors as typed structures, its packet sizes, and the byte order of
// its fields, the frame's length field among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::usb {

constexpr uint16_t kVendorId = 0x1781;
constexpr uint16_t kProductId = 0x0B40;
constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice
constexpr uint16_t kUsbRelease = 0x0200;     // bcdUSB
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kInterfaceNumber = 0;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kEndpointCount = 2;
constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint16_t kMaxPacketSize = kFullSpeedPacket;  // the speed umockdev's device has
constexpr uint8_t kControlMaxPacket = 64;
constexpr uint8_t kAttributesBusPowered = 0x80;
constexpr unsigned kMaxPowerMilliamps = 100;
constexpr unsigned kBusNumber = 1;
constexpr unsigned kSpeedMbps = 12;  // full speed, as sysfs says it

// Little-endian fields: every 16- and 32-bit field of a descriptor or a
// frame, the frame's length field first.
inline uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
  WriteLe16(p, static_cast<uint16_t>(v));
  WriteLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

// A frame (command or reply) starts with its whole length, header
// included.
constexpr size_t kFrameLengthOffset = 0;
constexpr size_t kFrameLengthSize = 2;
inline uint16_t FrameLength(const uint8_t* frame) {
  return ReadLe16(frame + kFrameLengthOffset);
}

// A 16-bit field stored little-endian whatever the host's order.
struct Le16 {
  uint8_t bytes[2];
  static Le16 Of(uint16_t v) {
    Le16 field{};
    WriteLe16(field.bytes, v);
    return field;
  }
  uint16_t Value() const { return ReadLe16(bytes); }
};

// The standard descriptors (chapter 9 of USB 2.0), byte for byte.
#pragma pack(push, 1)
struct DeviceDescriptor {
  uint8_t bLength, bDescriptorType;
  Le16 bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  Le16 idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct ConfigurationDescriptor {
  uint8_t bLength, bDescriptorType;
  Le16 wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};
struct InterfaceDescriptor {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
  uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
struct EndpointDescriptor {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  Le16 wMaxPacketSize;
  uint8_t bInterval;
};
// The device's interface with its endpoints, IN first: the order the real
// device lists them in (and a device controller gives the first bulk
// endpoint asked for its first bulk IN, 0x81).
struct FunctionDescriptors {
  InterfaceDescriptor interface;
  EndpointDescriptor in;
  EndpointDescriptor out;
};
// All that follows the device descriptor.
struct ConfigurationDescriptors {
  ConfigurationDescriptor configuration;
  FunctionDescriptors function;
};
#pragma pack(pop)

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
static_assert(sizeof(DeviceDescriptor) == 18 && sizeof(ConfigurationDescriptor) == 9 &&
                  sizeof(InterfaceDescriptor) == 9 && sizeof(EndpointDescriptor) == 7,
              "descriptors are packed as on the wire");

// The device descriptor; without a configuration it claims none.
DeviceDescriptor Device(bool withConfiguration);
// The interface and both endpoints with packets of `packet` bytes.
FunctionDescriptors Function(uint16_t packet);
ConfigurationDescriptors Configuration();

template <typename Descriptor>
std::vector<uint8_t> BytesOf(const Descriptor& descriptor) {
  const auto* p = reinterpret_cast<const uint8_t*>(&descriptor);
  return std::vector<uint8_t>(p, p + sizeof descriptor);
}
// As a host reads them: the device descriptor, and all that follows the
// configuration descriptor.
inline std::vector<uint8_t> DeviceDescriptorBytes(bool withConfiguration) {
  return BytesOf(Device(withConfiguration));
}
inline std::vector<uint8_t> ConfigurationDescriptorBytes() {
  return BytesOf(Configuration());
}

}  // namespace mirel::usb

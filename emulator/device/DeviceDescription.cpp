/*
 * Fills the packed descriptor structures with this device's values, so that their memory can be
 * sent as it lies. Each initializer list is positional: the values follow the field order of the
 * struct.
 */
#include "device/DeviceDescription.h"

namespace mirel::usb {
namespace {

constexpr unsigned kMaxPowerUnitMilliamps = 2;  // bMaxPower counts in 2 mA

EndpointDescriptor Endpoint(uint8_t address, uint16_t packet) {
  return {sizeof(EndpointDescriptor), kDescriptorEndpoint, address, kTransferBulk, Le16::Of(packet), 0};
}

}  // namespace

DeviceDescriptor Device(bool withConfiguration) {
  // Zeros in the three string indexes mean, in USB, that there is no such string.
  return {sizeof(DeviceDescriptor),
          kDescriptorDevice,
          Le16::Of(kUsbRelease),
          0,
          0,
          0,
          kControlMaxPacket,
          Le16::Of(kVendorId),
          Le16::Of(kProductId),
          Le16::Of(kDeviceRelease),
          0,
          0,
          0,
          static_cast<uint8_t>(withConfiguration ? 1 : 0)};
}

FunctionDescriptors Function(uint16_t packet) {
  const InterfaceDescriptor interface = {
      sizeof(InterfaceDescriptor), kDescriptorInterface, kInterfaceNumber, 0, kEndpointCount, kClassVendor, 0, 0, 0};
  return {interface, Endpoint(kEndpointIn, packet), Endpoint(kEndpointOut, packet)};
}

ConfigurationDescriptors Configuration() {
  // The total length covers the configuration, interface and both endpoint descriptors: 9 + 9 + 7
  // + 7 = 32 bytes. Power is 100 mA / 2 = 50 units; an odd number of milliamps would be rounded
  // down.
  const ConfigurationDescriptor configuration = {sizeof(ConfigurationDescriptor),
                                                 kDescriptorConfiguration,
                                                 Le16::Of(sizeof(ConfigurationDescriptors)),
                                                 1,
                                                 kConfigurationValue,
                                                 0,
                                                 kAttributesBusPowered,
                                                 kMaxPowerMilliamps / kMaxPowerUnitMilliamps};
  return {configuration, Function(kMaxPacketSize)};
}

}  // namespace mirel::usb

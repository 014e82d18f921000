/*
 * Writes a serial number to a board and proves it by reading the board's information back. The
 * first WriteSerial opens the device at a place and passes it to the second, which notes the old
 * information, sends set-info, closes, opens the same place again and compares. An empty context
 * after the comparison is what makes the write count as stored.
 */
#include "run/SerialWrite.h"

#include "run/Devices.h"
#include "output/Text.h"

#include <cstring>

namespace flash {

const char kTextSerialNotStored[] = "Serial number was not stored";

namespace {

// What differs between the reply before set-info and the one after it,
// for a board that should now hold `number`.
std::string Differences(const BoardInfo& before, const BoardInfo& after, uint16_t number) {
  // Stays empty when all is as expected, which the caller takes as success, so each mismatch must
  // add some text.
  std::string differs;
  auto add = [&differs](const std::string& what) { differs += (differs.empty() ? "" : ", ") + what; };
  if (after.serial != number)
    add("read back serial " + std::to_string(after.serial) + ", not " + std::to_string(number));
  if (after.platform != before.platform)
    add("platform now " + Hex(after.platform, kHex16) + ", was " + Hex(before.platform, kHex16));
  if (after.head != before.head) add("the 16 bytes now " + HeadHex(after) + ", were " + HeadHex(before));
  if (after.block != before.block) add("the information block changed");
  return differs;
}

}  // namespace

BoardInfo InfoOf(const kpUsbUpdateDevice& device) {
  BoardInfo info;
  info.serial = device.GetSerial();
  info.platform = device.GetPlatform();
  // The lengths come from the destination arrays, so the device's buffers must hold at least that
  // many bytes.
  std::memcpy(info.head.data(), device.GetInfoHead(), info.head.size());
  std::memcpy(info.block.data(), device.GetFirst128(), info.block.size());
  return info;
}

std::string HeadHex(const BoardInfo& info) {
  std::string hex;
  for (const unsigned char byte : info.head) hex += Format("%02x", byte);
  return hex;
}

SerialWrite WriteSerial(const kpUsbDevice::Location& place, uint16_t number) {
  kpUsbUpdateDevice device;
  Watch(device);
  if (device.Open(kMirelVendorId, kMirelProductId, place)) return WriteSerial(device, place, number);
  SerialWrite write;
  write.context = std::string("before set-info: ") + ReasonText(device.LastFailure());
  return write;
}

SerialWrite WriteSerial(kpUsbUpdateDevice& device, const kpUsbDevice::Location& place, uint16_t number) {
  SerialWrite write;
  write.before = InfoOf(device);
  // Set before the request goes out, so it stays true when no answer comes and the board may have
  // changed all the same.
  write.sent = true;
  // The head goes back just as it was read, so the later comparison expects it unchanged.
  const int result = device.SetInfo(number, write.before.head.data());
  device.Close();
  if (result < 0) {
    write.context = "the device did not answer set-info";
    return write;
  }
  if (!device.Open(kMirelVendorId, kMirelProductId, place)) {
    write.context = std::string("reading back: ") + ReasonText(device.LastFailure());
    return write;
  }
  const BoardInfo after = InfoOf(device);
  device.Close();
  write.context = Differences(write.before, after, number);
  write.stored = write.context.empty();
  return write;
}

}  // namespace flash

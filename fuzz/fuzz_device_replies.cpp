// libFuzzer target: the host's side of the device link takes whatever a
// device sends back. Open's information reply and every command's reply
// come from the fuzzer's bytes (through FuzzTransport.cpp); what the link
// accepts must be what the device sent, and no result may leave its range.
#include "FuzzTransport.h"
#include "kpUpdateRules.h"
#include "kpUsbUpdateDevice.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Device = kpUsbUpdateDevice;

// Reply buffers of these capacities (exactly that many bytes, so the
// sanitizer sees a write past them); -1 and 0 are legal and take nothing.
constexpr int kCapacities[] = {-1,
                               0,
                               1,
                               Device::HEADER_SIZE,
                               Device::INFO_REPLY_SIZE - 1,
                               Device::INFO_REPLY_SIZE,
                               Device::MAX_PAYLOAD,
                               Device::FRAME_SIZE + 1};
constexpr size_t kCapacityCount = sizeof kCapacities / sizeof kCapacities[0];
// Lengths around the largest payload, and a negative one.
constexpr int kLengthSpan = Device::MAX_PAYLOAD + 8;
constexpr int kLengthLowest = -2;
// Program is given up to this many bytes: more than a block is refused.
constexpr uint32_t kProgramSpan = Device::BLOCK_SIZE + 4;

enum Operation : uint8_t { kErase, kProgram, kSetInfo, kSendCommand, kReopen, kOperationCount };

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t Take32() {
  const uint32_t low = fuzz::Take16();
  return low | uint32_t{fuzz::Take16()} << 16;
}

// Every result is a payload length or one of the ERR_* values.
void CheckResult(int result) {
  if (result < Device::ERR_REPLY_CODE || result > Device::MAX_PAYLOAD) std::abort();
}

// A success came from a whole, well-formed reply to this very command.
void CheckAccepted(int result, uint16_t code, size_t writesBefore) {
  const fuzz::Traffic& t = fuzz::SeenTraffic();
  if (result < 0) return;
  if (t.writes != writesBefore + 1) std::abort();
  if (Get16(t.lastWrite, 0) != t.lastWrite.size() || Get16(t.lastWrite, 2) != code) std::abort();
  if (t.lastRead.size() < size_t{Device::HEADER_SIZE} || Get16(t.lastRead, 0) != t.lastRead.size() ||
      Get16(t.lastRead, 2) != (code | Device::REPLY_FLAG))
    std::abort();
}

void CheckOpen(const Device& device, bool opened) {
  if (opened != device.IsOpen()) std::abort();
  if (!opened) {
    if (device.LastFailure() != kpUsbDevice::Failure::NoReply) std::abort();
    return;
  }
  // The kept values are the information reply's; a longer reply is taken
  // too (its first INFO_REPLY_SIZE bytes).
  const std::vector<uint8_t>& reply = fuzz::SeenTraffic().lastRead;
  if (reply.size() < size_t{Device::HEADER_SIZE + Device::INFO_REPLY_SIZE}) std::abort();
  const size_t payload = Device::HEADER_SIZE;
  if (device.GetSerial() != Get16(reply, payload + Device::INFO_SERIAL_OFFSET) ||
      device.GetPlatform() != Get16(reply, payload + Device::INFO_PLATFORM_OFFSET) ||
      std::memcmp(device.GetFirst128(), reply.data() + payload + Device::INFO_BLOCK_OFFSET, Device::INFO_BLOCK_SIZE))
    std::abort();
}

void SendCommand(Device& device) {
  const uint16_t code = fuzz::Take16();
  const int length = kLengthLowest + fuzz::Take16() % kLengthSpan;
  const int capacity = kCapacities[fuzz::TakeByte() % kCapacityCount];
  const bool withPayload = fuzz::TakeByte() & 1;
  std::vector<unsigned char> payload(length > 0 ? length : 0, 0x5A);
  // new[] gives a distinct pointer even for 0 bytes, where a vector's may be null.
  const size_t room = capacity > 0 ? capacity : 0;
  const std::unique_ptr<unsigned char[]> reply(new unsigned char[room]);
  const bool withReply = fuzz::TakeByte() & 1;
  const size_t writes = fuzz::SeenTraffic().writes;
  const int result = device.SendCommand(code, length, withPayload ? payload.data() : nullptr,
                                        withReply ? reply.get() : nullptr, capacity);
  CheckResult(result);
  const bool refused = length < 0 || length > Device::MAX_PAYLOAD || (length > 0 && !withPayload);
  if (refused && (result != Device::ERR_WRITE || fuzz::SeenTraffic().writes != writes)) std::abort();
  CheckAccepted(result, code, writes);
  if (result >= 0 && withReply) {
    if (size_t(result) > room) std::abort();
    if (std::memcmp(reply.get(), fuzz::SeenTraffic().lastRead.data() + Device::HEADER_SIZE, result)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FeedTransport(data, size);
  Device device;
  CheckOpen(device, device.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens));
  while (fuzz::BytesLeft() > 0) {
    const size_t writes = fuzz::SeenTraffic().writes;
    switch (fuzz::TakeByte() % kOperationCount) {
      case kErase: {
        const uint32_t address = Take32();
        const int result = device.Erase(address, Take32());
        CheckResult(result);
        CheckAccepted(result, Device::CMD_ERASE, writes);
        break;
      }
      case kProgram: {
        const uint32_t address = Take32();
        const uint32_t length = fuzz::Take16() % kProgramSpan;
        const std::vector<unsigned char> block(length, 0xC3);
        const int result = device.Program(address, block.data(), length);
        CheckResult(result);
        if (length > uint32_t{Device::BLOCK_SIZE} && result != Device::ERR_WRITE) std::abort();
        CheckAccepted(result, Device::CMD_PROGRAM, writes);
        break;
      }
      case kSetInfo: {
        const unsigned char bytes[Device::SET_INFO_CALLER_BYTES] = {};
        const uint16_t serial = fuzz::Take16();
        const int result = device.SetInfo(serial, (fuzz::TakeByte() & 1) ? bytes : nullptr);
        CheckResult(result);
        CheckAccepted(result, Device::CMD_SET_INFO, writes);
        break;
      }
      case kSendCommand:
        SendCommand(device);
        break;
      case kReopen:
        CheckOpen(device, device.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens));
        break;
    }
  }
  return 0;
}

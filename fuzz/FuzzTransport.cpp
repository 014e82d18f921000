// kpUsbDevice over the fuzzer's bytes, with no libusb: Open always finds
// the device; each Command and Write takes one byte that says whether it
// succeeds; each Read takes a two-byte length and returns that many of the
// bytes that follow (cut at the capacity and at the end of the input).
#include "FuzzTransport.h"

#include "kpUsbDevice.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

constexpr uint8_t kFailBit = 0x01;     // Command or Write fails
constexpr uint8_t kPartialBit = 0x02;  // Write sends fewer bytes than asked
constexpr uint8_t kPoison = 0xA5;      // fills a read buffer before the reply

struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  Traffic traffic;
};
Input input;

// A non-null handle for IsOpen; it is never dereferenced.
char openMarker;

}  // namespace

void FeedTransport(const uint8_t* data, size_t size) {
  input = Input{data, size, 0, {}};
}

size_t BytesLeft() {
  return input.size - input.at;
}

uint8_t TakeByte() {
  return BytesLeft() > 0 ? input.data[input.at++] : 0;
}

uint16_t Take16() {
  const uint8_t low = TakeByte();
  return static_cast<uint16_t>(low | TakeByte() << 8);
}

const Traffic& SeenTraffic() {
  return input.traffic;
}

}  // namespace fuzz

kpUsbDevice::kpUsbDevice(int outPipe, int inEndpoint) : m_outPipe(outPipe), m_inPipe(inEndpoint & kPipeMask) {}

kpUsbDevice::~kpUsbDevice() {
  Close();
}

std::vector<kpUsbDevice::Location> kpUsbDevice::List(uint16_t, uint16_t) {
  return {};
}

bool kpUsbDevice::Open(uint32_t vendorId, uint32_t productId, int) {
  Close();
  m_vendorId = static_cast<uint16_t>(vendorId);
  m_productId = static_cast<uint16_t>(productId);
  m_deviceInterface = reinterpret_cast<libusb_device_handle*>(&fuzz::openMarker);
  m_interface = 0;
  m_failure = Failure::None;
  return true;
}

bool kpUsbDevice::Open(uint32_t vendorId, uint32_t productId, const Location&) {
  return Open(vendorId, productId, kFirstThatOpens);
}

void kpUsbDevice::Close() {
  m_deviceInterface = nullptr;
  m_interface = -1;
}

bool kpUsbDevice::Command(uint8_t, int16_t, int) {
  return IsOpen() && !(fuzz::TakeByte() & fuzz::kFailBit);
}

uint16_t kpUsbDevice::Platform() {
  return IsOpen() ? fuzz::Take16() : 0;
}

uint32_t kpUsbDevice::Write(const unsigned char* data, uint32_t length, uint32_t) {
  if (!IsOpen()) return 0;
  // Every byte is read, so that a frame shorter than `length` is caught.
  fuzz::Traffic& traffic = fuzz::input.traffic;
  traffic.lastWrite.assign(data, data + length);
  ++traffic.writes;
  const uint8_t outcome = fuzz::TakeByte();
  if (outcome & fuzz::kFailBit) return 0;
  if (outcome & fuzz::kPartialBit) return length / 2;
  return length;
}

uint32_t kpUsbDevice::Read(unsigned char* buffer, uint32_t capacity, uint32_t) {
  if (!IsOpen()) return 0;
  // The whole buffer is written, so that a capacity beyond it is caught.
  std::memset(buffer, fuzz::kPoison, capacity);
  const size_t wanted = fuzz::Take16();
  const size_t n = std::min({wanted, size_t{capacity}, fuzz::BytesLeft()});
  if (n > 0) std::memcpy(buffer, fuzz::input.data + fuzz::input.at, n);
  fuzz::input.at += n;
  fuzz::input.traffic.lastRead.assign(buffer, buffer + n);
  return static_cast<uint32_t>(n);
}

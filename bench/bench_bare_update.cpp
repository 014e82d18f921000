// The floor for a whole update: the exchanges that mirel-flash makes for one
// image (open request, information, erase, every program frame), sent by a
// bare libusb loop with nothing else around them. bench/run-cli runs it under
// the emulator beside the real program. Usage: bench_bare_update IMAGE, or
// bench_bare_update --version: the start of the process alone, set against
// mirel-flash --version by bench/run-kernel.
#include "encryption.h"
#include "kpUpdateRules.h"
#include "kpUsbUpdateDevice.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Dev = kpUsbUpdateDevice;
constexpr unsigned char kOutEndpoint = 0x02;
constexpr unsigned char kInEndpoint = 0x81;
constexpr uint8_t kVendorOut = 0x40;
constexpr int kInterface = 0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_bare_update: %s\n", what);
  std::exit(1);
}

void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One frame out, one reply in, the reply's length field and code checked.
void Exchange(libusb_device_handle* handle, uint16_t code, const unsigned char* payload, int length) {
  unsigned char frame[Dev::FRAME_SIZE];
  Put16(frame, static_cast<uint32_t>(length + Dev::HEADER_SIZE));
  Put16(frame + 2, code);
  if (length > 0) std::memcpy(frame + Dev::HEADER_SIZE, payload, length);
  int moved = 0;
  if (libusb_bulk_transfer(handle, kOutEndpoint, frame, length + Dev::HEADER_SIZE, &moved, Dev::TIMEOUT_MS) != 0 ||
      moved != length + Dev::HEADER_SIZE)
    Fail("write failed");
  if (libusb_bulk_transfer(handle, kInEndpoint, frame, Dev::FRAME_SIZE, &moved, Dev::TIMEOUT_MS) != 0 ||
      moved < Dev::HEADER_SIZE || (frame[0] | frame[1] << 8) != moved ||
      (frame[2] | frame[3] << 8) != (code | Dev::REPLY_FLAG))
    Fail("bad reply");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: bench_bare_update IMAGE | --version");
  if (std::strcmp(argv[1], "--version") == 0) {
    std::puts("bench_bare_update");
    return 0;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() <= kImageBaseAddressOffset + 3) Fail("cannot read the image");
  const uint32_t base = uint32_t{image[kImageBaseAddressOffset]} << 24 |
                        uint32_t{image[kImageBaseAddressOffset + 1]} << 16 |
                        uint32_t{image[kImageBaseAddressOffset + 2]} << 8 | image[kImageBaseAddressOffset + 3];
  const uint32_t length = static_cast<uint32_t>(image.size());

  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) Fail("libusb_init failed");
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kMirelVendorId, kMirelProductId);
  if (handle == nullptr || libusb_claim_interface(handle, kInterface) != 0) Fail("open failed");
  if (libusb_control_transfer(handle, kVendorOut, Dev::REQ_OPEN, 0, 0, nullptr, 0, Dev::TIMEOUT_MS) != 0)
    Fail("open request failed");
  Exchange(handle, Dev::CMD_GET_INFO, nullptr, 0);

  unsigned char erase[Dev::ERASE_PAYLOAD];
  Put32(erase, base);
  Put32(erase + 4, base + length - 1);
  Exchange(handle, Dev::CMD_ERASE, erase, Dev::ERASE_PAYLOAD);

  unsigned char block[Dev::PROGRAM_PAYLOAD];
  for (uint32_t offset = 0; offset < length; offset += Dev::BLOCK_SIZE) {
    const uint32_t n = length - offset < uint32_t(Dev::BLOCK_SIZE) ? length - offset : Dev::BLOCK_SIZE;
    Put32(block, base + offset);
    std::memset(block + 4, 0xFF, Dev::BLOCK_SIZE);
    std::memcpy(block + 4, image.data() + offset, n);
    Exchange(handle, Dev::CMD_PROGRAM, block, Dev::PROGRAM_PAYLOAD);
  }
  libusb_release_interface(handle, kInterface);
  libusb_close(handle);
  libusb_exit(context);
  return 0;
}

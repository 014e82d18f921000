// Program exchanges through kpUsbUpdateDevice against the same frames sent
// through a bare libusb loop, alternating, against one emulated device;
// then the scrambler's throughput. Run it through bench/run.
#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"
#include "encryption.h"
#include "kpUpdateRules.h"
#include "kpUsbUpdateDevice.h"

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 6;
constexpr int kExchangesPerRound = 400;
constexpr uint32_t kBase = 0x10000;
constexpr unsigned char kOutEndpoint = 0x02;
constexpr unsigned char kInEndpoint = 0x81;
constexpr int kFrameSize = kpUsbUpdateDevice::FRAME_SIZE;
constexpr int kProgramFrame = kpUsbUpdateDevice::HEADER_SIZE + kpUsbUpdateDevice::PROGRAM_PAYLOAD;
constexpr uint32_t kScrambleBytes = 262144;
constexpr int kScrambleRuns = 50;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_protocol: %s\n", what);
  std::exit(1);
}

// Returns the seconds spent in the Program calls alone: opening and closing stay outside the
// clock, as in BareLibusb. The device is closed before returning because the other way claims the
// same interface next.
double OurLayer(const std::vector<unsigned char>& block) {
  kpUsbUpdateDevice device;
  if (!device.Open(kMirelVendorId, kMirelProductId, 0)) Fail("Open failed");
  const auto start = Clock::now();
  for (int i = 0; i < kExchangesPerRound; ++i) {
    // Each exchange moves on by one 256-byte block, so the last of the 400 goes to 0x10000 + 399 *
    // 256 = 0x28F00.
    if (device.Program(kBase + i * 256u, block.data(), 256) < 0) Fail("Program failed");
  }
  const double s = Seconds(start);
  device.Close();
  return s;
}

// The same program frames, written and answered with nothing in between.
double BareLibusb(const std::vector<unsigned char>& block) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) Fail("libusb_init failed");
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kMirelVendorId, kMirelProductId);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) Fail("bare open failed");
  // The request has no data stage, so success is a return of 0 bytes; a negative value is a libusb
  // error.
  if (libusb_control_transfer(handle, 0x40, kpUsbUpdateDevice::REQ_OPEN, 0, 0, nullptr, 0, 1000) != 0)
    Fail("bare REQ_OPEN failed");
  unsigned char frame[kFrameSize];
  const auto start = Clock::now();
  for (int i = 0; i < kExchangesPerRound; ++i) {
    const uint32_t address = kBase + i * 256u;
    // The length field goes low byte first and counts the header as well as the payload.
    frame[0] = kProgramFrame & 0xFF;
    frame[1] = kProgramFrame >> 8;
    frame[2] = kpUsbUpdateDevice::CMD_PROGRAM;
    frame[3] = 0;
    // The address also goes low byte first: 0x10100 is sent as 00 01 01 00.
    for (int b = 0; b < 4; ++b) frame[4 + b] = static_cast<unsigned char>(address >> (8 * b));
    std::memcpy(frame + 8, block.data(), 256);
    int moved = 0;
    if (libusb_bulk_transfer(handle, kOutEndpoint, frame, kProgramFrame, &moved, 1000) != 0 || moved != kProgramFrame)
      Fail("bare write failed");
    // The reply overwrites the start of the same buffer, which is why the header and address are
    // written afresh on every pass.
    if (libusb_bulk_transfer(handle, kInEndpoint, frame, kFrameSize, &moved, 1000) != 0 || moved < 4)
      Fail("bare read failed");
  }
  const double s = Seconds(start);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
  return s;
}

}  // namespace

int main() {
  mirel::MirelDevice model;
  // Declared after the model it refers to, so it is destroyed before it.
  mirel::UsbTestbed bed(model);
  const std::vector<unsigned char> block(256, 0x5A);

  double ours = 0, bare = 0;
  OurLayer(block);  // warm-up
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first, so drift hits both alike.
    if (round % 2 == 0) {
      ours += OurLayer(block);
      bare += BareLibusb(block);
    } else {
      bare += BareLibusb(block);
      ours += OurLayer(block);
    }
    // Emptied between rounds, outside both timings, so the log doesn't grow over the whole run.
    model.ClearLog();
  }
  // Each way makes 6 * 400 = 2400 timed exchanges; the warm-up's time is dropped and its exchanges
  // aren't counted.
  const double n = double(kRounds) * kExchangesPerRound;
  std::printf("kpUsbUpdateDevice::Program: %.0f exchanges/s\n", n / ours);
  std::printf("bare libusb loop:           %.0f exchanges/s\n", n / bare);

  std::vector<unsigned char> buffer(kScrambleBytes, 0);
  const auto start = Clock::now();
  for (int i = 0; i < kScrambleRuns; ++i) encrypt(buffer.data(), kScrambleBytes, kImageKey);
  const double s = Seconds(start);
  // MB here means 10^6 bytes: 50 runs are 13,107,200 bytes, so 0.1 s would print 131.1 MB/s and
  // 2.000 ms per image.
  std::printf("encrypt on %u bytes: %.1f MB/s (%.3f ms per image)\n", kScrambleBytes,
              kScrambleRuns * double(kScrambleBytes) / s / 1e6, s / kScrambleRuns * 1e3);
  // A ratio of times over equal counts, so above 1 means the class is slower than the bare loop:
  // 1.2 s against 1.0 s prints 1.20.
  std::printf("protocol ratio: %.2f\n", ours / bare);
  return 0;
}

// mirel-probe: talks to a Mirel bootloader with nothing but libusb.
//
//   mirel-probe [--platform] [--program ADDRESS] [--count N] [--exit STATUS]
//
// Opens the first 1781:0B40 device that can be opened (printing the ones
// it skips), sends REQ_OPEN and GET_INFO and prints what it learns;
// --platform also asks for the platform id, --program erases and programs
// one 256-byte block (bytes 0, 1, 2, ...) at ADDRESS, --count N then times
// N further program exchanges. Exits with STATUS once all of it worked,
// with 1 if something failed.
#include "HostFrames.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kVendorId = 0x1781;
constexpr uint16_t kProductId = 0x0B40;
constexpr int kInterface = 0;
constexpr unsigned char kEndpointOut = 0x02;
constexpr unsigned char kEndpointIn = 0x81;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kReqOpen = 1;
constexpr uint8_t kReqPlatform = 2;
constexpr uint16_t kPlatformLength = 2;
constexpr unsigned kTimeoutMs = 1000;
constexpr size_t kReplyCapacity = 516;
constexpr size_t kHeaderSize = 4;
constexpr uint16_t kReplyFlag = 0x4000;
constexpr uint16_t kCmdGetInfo = 2;
constexpr uint16_t kCmdErase = 4;
constexpr uint16_t kCmdProgram = 5;
constexpr size_t kBlockSize = 256;
constexpr size_t kInfoSerialOffset = 16;
constexpr size_t kInfoPlatformOffset = 18;
constexpr size_t kInfoMinimum = 20;  // up to the platform id
// Both header fields are 16 bits wide: the length of the whole frame, then the command code.
constexpr size_t kLengthOffset = 0;
constexpr size_t kCodeOffset = 2;
constexpr int kFailure = 1;

using mirel::host::Bytes;
using mirel::host::Frame;
using mirel::host::Get16;
using mirel::host::Put32;

// Prints the libusb error name only for a nonzero code, so callers pass 0 for failures that libusb
// did not report. It ends the process, and callers need no path for going on.
[[noreturn]] void Die(const std::string& what, int libusbError = 0) {
  std::fprintf(stderr, "mirel-probe: %s%s%s\n", what.c_str(), libusbError ? ": " : "",
               libusbError ? libusb_error_name(libusbError) : "");
  std::exit(kFailure);
}

// One command frame out, one reply in; returns the reply's payload.
Bytes Exchange(libusb_device_handle* handle, uint16_t code, const Bytes& payload) {
  Bytes frame = Frame(code, payload);
  int sent = 0;
  int r = libusb_bulk_transfer(handle, kEndpointOut, frame.data(),
                               static_cast<int>(frame.size()), &sent, kTimeoutMs);
  // A short write with r == 0 also ends here, and then prints no error name.
  if (r != 0 || sent != static_cast<int>(frame.size())) Die("bulk write", r);
  Bytes reply(kReplyCapacity);
  int got = 0;
  r = libusb_bulk_transfer(handle, kEndpointIn, reply.data(),
                           static_cast<int>(reply.size()), &got, kTimeoutMs);
  if (r != 0) Die("bulk read", r);
  // The header fields mean something only once at least four bytes have arrived; the rest of the
  // buffer is still zero.
  if (got < static_cast<int>(kHeaderSize)) Die("reply too short");
  // The length field counts the header too: a reply with a 20-byte payload must say 24.
  if (Get16(&reply[kLengthOffset]) != got) Die("reply length field disagrees");
  // A reply repeats the command's code with the flag added, so GET_INFO (2) must come back as
  // 0x4002.
  if (Get16(&reply[kCodeOffset]) != (code | kReplyFlag)) Die("reply code mismatch");
  // A bare header, got == 4, gives an empty payload.
  return Bytes(reply.begin() + kHeaderSize, reply.begin() + got);
}

// Stops at the first device that opens, because the loop ends once handle is set. The caller owns
// the returned handle and must close it.
libusb_device_handle* OpenFirst(libusb_context* context) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) Die("device list", static_cast<int>(count));
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count && !handle; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
        descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId)
      continue;
    const int bus = libusb_get_bus_number(list[i]);
    const int address = libusb_get_device_address(list[i]);
    int r = libusb_open(list[i], &handle);
    if (r != 0) {
      std::printf("skipped bus %d device %d: %s\n", bus, address, libusb_error_name(r));
      // The loop condition and the check after the loop both take null to mean that nothing has
      // been opened yet.
      handle = nullptr;
      continue;
    }
    std::printf("opened bus %d device %d\n", bus, address);
    libusb_config_descriptor* config = nullptr;
    // The 0 is an index into the device's configurations, while libusb_set_configuration wants the
    // value stored in the descriptor. That value is copied out before the descriptor is freed. A
    // device that opens but cannot be configured ends the probe; the search does not go on to the
    // next one.
    r = libusb_get_config_descriptor(list[i], 0, &config);
    if (r != 0) Die("configuration 0", r);
    const int value = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    r = libusb_set_configuration(handle, value);
    if (r != 0) Die("set configuration", r);
  }
  // The 1 also drops the list's references to the devices; the open handle keeps its own.
  libusb_free_device_list(list, 1);
  if (!handle) Die("no device 1781:0b40 could be opened");
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  bool askPlatform = false;
  bool program = false;
  uint32_t address = 0;
  long count = 0;
  int exitStatus = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the branches below and is
    // reported as unknown.
    const bool hasValue = i + 1 < argc;
    if (arg == "--platform") {
      askPlatform = true;
    } else if (arg == "--program" && hasValue) {
      program = true;
      // Base 0 accepts both 0x4000 and 16384, and reads a leading 0 as octal.
      address = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--count" && hasValue) {
      count = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--exit" && hasValue) {
      exitStatus = std::atoi(argv[++i]);
    } else {
      Die("unknown argument " + arg);
    }
  }

  libusb_context* context = nullptr;
  int r = libusb_init(&context);
  if (r != 0) Die("libusb_init", r);
  libusb_device_handle* handle = OpenFirst(context);
  // The interface must be claimed before the bulk transfers in Exchange can use its endpoints.
  r = libusb_claim_interface(handle, kInterface);
  if (r != 0) Die("claim interface", r);
  r = libusb_control_transfer(handle, kVendorOut, kReqOpen, 0, 0, nullptr, 0, kTimeoutMs);
  // A control transfer returns the number of data bytes moved, and this one has none, so success
  // is exactly 0.
  if (r != 0) Die("REQ_OPEN", r < 0 ? r : 0);

  if (askPlatform) {
    uint8_t id[kPlatformLength];
    r = libusb_control_transfer(handle, kVendorIn, kReqPlatform, 0, 0, id,
                                kPlatformLength, kTimeoutMs);
    // A short answer is a nonnegative count and not a libusb error, so it is reported without an
    // error name.
    if (r != kPlatformLength) Die("REQ_PLATFORM", r < 0 ? r : 0);
    std::printf("platform request 0x%04x\n", Get16(id));
  }

  Bytes info = Exchange(handle, kCmdGetInfo, {});
  // Must come before the reads at offsets 16 and 18, which reach up to byte 19.
  if (info.size() < kInfoMinimum) Die("information payload too short");
  std::printf("info size=%zu serial=0x%04x platform=0x%04x\n", info.size(),
              Get16(&info[kInfoSerialOffset]), Get16(&info[kInfoPlatformOffset]));

  if (program) {
    Bytes erase;
    Put32(erase, address);
    // The end address is inclusive: for 0x4000 the payload is 0x4000 and 0x40FF.
    Put32(erase, address + static_cast<uint32_t>(kBlockSize) - 1);
    Exchange(handle, kCmdErase, erase);
    // The payload is the address followed by the 256 data bytes. The timing loop relies on the
    // address coming first.
    Bytes block;
    Put32(block, address);
    for (size_t i = 0; i < kBlockSize; ++i) block.push_back(static_cast<uint8_t>(i));
    Exchange(handle, kCmdProgram, block);
    std::printf("programmed 0x%08x\n", address);

    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n) {
      Bytes next;
      // Continues with the blocks after the first: for address 0x4000, n = 0 gives 0x4100 and n =
      // 1 gives 0x4200. The sum wraps at 32 bits.
      Put32(next, address + static_cast<uint32_t>((n + 1) * kBlockSize));
      // Replaces just the address at the front and keeps the data, so the loop spends little time
      // on anything but the exchange.
      std::copy(next.begin(), next.end(), block.begin());
      Exchange(handle, kCmdProgram, block);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With a count of zero or less the loop has not run and there is no rate to print.
    if (count > 0)
      std::printf("exchanges=%ld seconds=%.3f rate=%.0f/s\n", count, seconds,
                  count / seconds);
  }

  libusb_release_interface(handle, kInterface);
  libusb_close(handle);
  libusb_exit(context);
  return exitStatus;
}

// mirel-probe: talks to a Mirel bootloader with nothing but libusb.
//
//   mirel-probe [--list] [--index K] [--wait MS] [--platform]
//               [--program ADDRESS] [--count N] [--exit STATUS]
//
// Opens the first 1781:0B40 device that can be opened (printing the ones
// it skips), or with --index K the K-th in libusb's list, sends REQ_OPEN
// and GET_INFO and prints what it learns; --platform also asks for the
// platform id, --program erases and programs one 256-byte block (bytes 0,
// 1, 2, ...) at ADDRESS, --count N then times N further program
// exchanges. --list instead prints every matching device, one line each:
//   device K bus B address A serial 0xSSSS
//   device K bus B address A: LIBUSB_ERROR_ACCESS (open)   (what failed)
// --wait MS first polls, with a fresh libusb context each time as a host
// that opens anew would, until the device (K + 1 devices with --index)
// is listed, and prints "listed after T ms" (from the probe's start); on
// the clock the launcher's --trace-times uses (CLOCK_MONOTONIC, in
// microseconds) it also prints "missed at M" once its first look has not
// listed it, if it did not, and "listed at L" once a look has. Exits with
// STATUS once all of it worked, with 1 if something failed.
#include "device/DeviceDescription.h"
#include "device/HostFrames.h"
#include "device/MonotonicClock.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A host-side client of the emulator: it takes the ids and wire values from
// the device model's own headers (DeviceDescription.h, MirelDevice.h), not
// from the device link in src/, whose faults it must be able to show.
using mirel::usb::kProductId;
using mirel::usb::kVendorId;
constexpr int kInterface = mirel::usb::kInterfaceNumber;
using mirel::kCmdErase;
using mirel::kCmdGetInfo;
using mirel::kCmdProgram;
using mirel::kFrameHeaderSize;
using mirel::kInfoPlatformOffset;
using mirel::kInfoSerialOffset;
using mirel::kReplyCapacity;
using mirel::kReplyFlag;
using mirel::kReqOpen;
using mirel::kReqPlatform;
using mirel::kReqPlatformLength;
using mirel::kRequestTypeVendorIn;
using mirel::kRequestTypeVendorOut;
using mirel::usb::kEndpointIn;
using mirel::usb::kEndpointOut;
constexpr size_t kBlockSize = mirel::kProgramDataSize;
constexpr size_t kInfoMinimum = kInfoPlatformOffset + sizeof(uint16_t);  // up to the platform id
constexpr unsigned kTimeoutMs = 1000;
constexpr size_t kLengthOffset = 0;
constexpr size_t kCodeOffset = 2;
constexpr int kFailure = 1;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

using mirel::host::Bytes;
using mirel::host::Frame;
using mirel::host::Get16;
using mirel::host::Put32;

[[noreturn]] void Die(const std::string& what, int libusbError = 0) {
  std::fprintf(stderr, "mirel-probe: %s%s%s\n", what.c_str(), libusbError ? ": " : "",
               libusbError ? libusb_error_name(libusbError) : "");
  std::exit(kFailure);
}

// One command frame out, one reply in: the reply's payload, or nothing
// with why in `error`.
std::optional<Bytes> TryExchange(libusb_device_handle* handle, uint16_t code, const Bytes& payload,
                                 std::string& error) {
  Bytes frame = Frame(code, payload);
  int sent = 0;
  int r = libusb_bulk_transfer(handle, kEndpointOut, frame.data(), static_cast<int>(frame.size()), &sent, kTimeoutMs);
  if (r != 0 || sent != static_cast<int>(frame.size())) {
    error = std::string("bulk write") + (r ? std::string(": ") + libusb_error_name(r) : "");
    return std::nullopt;
  }
  Bytes reply(kReplyCapacity);
  int got = 0;
  r = libusb_bulk_transfer(handle, kEndpointIn, reply.data(), static_cast<int>(reply.size()), &got, kTimeoutMs);
  if (r != 0) {
    error = std::string("bulk read: ") + libusb_error_name(r);
    return std::nullopt;
  }
  if (got < static_cast<int>(kFrameHeaderSize))
    error = "reply too short";
  else if (Get16(&reply[kLengthOffset]) != got)
    error = "reply length field disagrees";
  else if (Get16(&reply[kCodeOffset]) != (code | kReplyFlag))
    error = "reply code mismatch";
  else
    return Bytes(reply.begin() + kFrameHeaderSize, reply.begin() + got);
  return std::nullopt;
}

Bytes Exchange(libusb_device_handle* handle, uint16_t code, const Bytes& payload) {
  std::string error;
  auto reply = TryExchange(handle, code, payload, error);
  if (!reply) Die(error);
  return *reply;
}

bool Matches(libusb_device* device) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == kVendorId &&
         descriptor.idProduct == kProductId;
}

// The matching devices in list order; the caller frees the list.
std::vector<libusb_device*> MatchingDevices(libusb_context* context, libusb_device**& list) {
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) Die("device list", static_cast<int>(count));
  std::vector<libusb_device*> matching;
  for (ssize_t i = 0; i < count; ++i)
    if (Matches(list[i])) matching.push_back(list[i]);
  return matching;
}

// Sets the first configuration: 0, or libusb's error and the step that
// failed.
int Configure(libusb_device* device, libusb_device_handle* handle, std::string& step) {
  libusb_config_descriptor* config = nullptr;
  step = "configuration 0";
  int r = libusb_get_config_descriptor(device, 0, &config);
  if (r != 0) return r;
  const int value = config->bConfigurationValue;
  libusb_free_config_descriptor(config);
  step = "set configuration";
  return libusb_set_configuration(handle, value);
}

void ConfigureOrDie(libusb_device* device, libusb_device_handle* handle) {
  std::string step;
  const int r = Configure(device, handle, step);
  if (r != 0) Die(step, r);
}

libusb_device_handle* OpenFirst(libusb_context* context) {
  libusb_device** list = nullptr;
  libusb_device_handle* handle = nullptr;
  for (libusb_device* device : MatchingDevices(context, list)) {
    const int bus = libusb_get_bus_number(device);
    const int address = libusb_get_device_address(device);
    int r = libusb_open(device, &handle);
    if (r != 0) {
      std::printf("skipped bus %d device %d: %s\n", bus, address, libusb_error_name(r));
      handle = nullptr;
      continue;
    }
    std::printf("opened bus %d device %d\n", bus, address);
    ConfigureOrDie(device, handle);
    break;
  }
  libusb_free_device_list(list, 1);
  if (!handle) Die("no device 1781:0b40 could be opened");
  return handle;
}

libusb_device_handle* OpenIndex(libusb_context* context, size_t index) {
  libusb_device** list = nullptr;
  const auto matching = MatchingDevices(context, list);
  if (index >= matching.size()) Die("no device " + std::to_string(index));
  libusb_device_handle* handle = nullptr;
  int r = libusb_open(matching[index], &handle);
  if (r != 0) Die("open device " + std::to_string(index), r);
  std::printf("opened bus %d device %d\n", libusb_get_bus_number(matching[index]),
              libusb_get_device_address(matching[index]));
  ConfigureOrDie(matching[index], handle);
  libusb_free_device_list(list, 1);
  return handle;
}

// What --list says after a device's place: its serial, or what failed.
std::string Describe(libusb_device* device) {
  auto failure = [](const std::string& step, int r) {
    return std::string(": ") + libusb_error_name(r) + " (" + step + ")";
  };
  libusb_device_handle* handle = nullptr;
  int r = libusb_open(device, &handle);
  if (r != 0) return failure("open", r);
  std::string text;
  std::string step;
  if ((r = Configure(device, handle, step)) != 0) {
    text = failure(step, r);
  } else if ((r = libusb_claim_interface(handle, kInterface)) != 0) {
    text = failure("claim interface", r);
  } else {
    r = libusb_control_transfer(handle, kRequestTypeVendorOut, kReqOpen, 0, 0, nullptr, 0, kTimeoutMs);
    std::string error;
    std::optional<Bytes> info;
    if (r == 0) info = TryExchange(handle, kCmdGetInfo, {}, error);
    if (r != 0)
      text = failure("REQ_OPEN", r < 0 ? r : 0);
    else if (!info)
      text = ": " + error;
    else if (info->size() < kInfoMinimum)
      text = ": information payload too short";
    else {
      char serial[16];
      std::snprintf(serial, sizeof serial, " serial 0x%04x", Get16(&(*info)[kInfoSerialOffset]));
      text = serial;
    }
    libusb_release_interface(handle, kInterface);
  }
  libusb_close(handle);
  return text;
}

// One line per matching device.
void List(libusb_context* context) {
  libusb_device** list = nullptr;
  const auto matching = MatchingDevices(context, list);
  for (size_t k = 0; k < matching.size(); ++k)
    std::printf("device %zu bus %d address %d%s\n", k, libusb_get_bus_number(matching[k]),
                libusb_get_device_address(matching[k]), Describe(matching[k]).c_str());
  libusb_free_device_list(list, 1);
}

// Polls with a fresh context each time until `wanted` devices match.
void WaitFor(size_t wanted, long timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  bool first = true;
  for (;;) {
    libusb_context* context = nullptr;
    int r = libusb_init(&context);
    if (r != 0) Die("libusb_init", r);
    libusb_device** list = nullptr;
    const size_t found = MatchingDevices(context, list).size();
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    // Taken once the look is done: a device it missed was off the bus at
    // some moment before this, one it listed was on the bus before this.
    const long long looked = static_cast<long long>(mirel::MonotonicMicroseconds());
    const auto now = std::chrono::steady_clock::now();
    if (found >= wanted) {
      std::printf("listed at %lld\n", looked);
      std::printf("listed after %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
      return;
    }
    if (first) std::printf("missed at %lld\n", looked);
    first = false;
    if (now >= deadline) Die("no device listed within " + std::to_string(timeoutMs) + " ms");
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool askPlatform = false;
  bool program = false;
  bool list = false;
  std::optional<size_t> index;
  long waitMs = -1;
  uint32_t address = 0;
  long count = 0;
  int exitStatus = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--platform") {
      askPlatform = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--index" && hasValue) {
      index = std::strtoul(argv[++i], nullptr, 0);
    } else if (arg == "--wait" && hasValue) {
      waitMs = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--program" && hasValue) {
      program = true;
      address = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--count" && hasValue) {
      count = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--exit" && hasValue) {
      exitStatus = std::atoi(argv[++i]);
    } else {
      Die("unknown argument " + arg);
    }
  }

  if (waitMs >= 0) WaitFor(index.value_or(0) + 1, waitMs);
  libusb_context* context = nullptr;
  int r = libusb_init(&context);
  if (r != 0) Die("libusb_init", r);
  if (list) {
    List(context);
    libusb_exit(context);
    return exitStatus;
  }
  libusb_device_handle* handle = index ? OpenIndex(context, *index) : OpenFirst(context);
  r = libusb_claim_interface(handle, kInterface);
  if (r != 0) Die("claim interface", r);
  r = libusb_control_transfer(handle, kRequestTypeVendorOut, kReqOpen, 0, 0, nullptr, 0, kTimeoutMs);
  if (r != 0) Die("REQ_OPEN", r < 0 ? r : 0);

  if (askPlatform) {
    uint8_t id[kReqPlatformLength];
    r = libusb_control_transfer(handle, kRequestTypeVendorIn, kReqPlatform, 0, 0, id, kReqPlatformLength, kTimeoutMs);
    if (r != kReqPlatformLength) Die("REQ_PLATFORM", r < 0 ? r : 0);
    std::printf("platform request 0x%04x\n", Get16(id));
  }

  Bytes info = Exchange(handle, kCmdGetInfo, {});
  if (info.size() < kInfoMinimum) Die("information payload too short");
  std::printf("info size=%zu serial=0x%04x platform=0x%04x\n", info.size(), Get16(&info[kInfoSerialOffset]),
              Get16(&info[kInfoPlatformOffset]));

  if (program) {
    Bytes erase;
    Put32(erase, address);
    Put32(erase, address + static_cast<uint32_t>(kBlockSize) - 1);
    Exchange(handle, kCmdErase, erase);
    Bytes block;
    Put32(block, address);
    for (size_t i = 0; i < kBlockSize; ++i) block.push_back(static_cast<uint8_t>(i));
    Exchange(handle, kCmdProgram, block);
    std::printf("programmed 0x%08x\n", address);

    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n) {
      Bytes next;
      Put32(next, address + static_cast<uint32_t>((n + 1) * kBlockSize));
      std::copy(next.begin(), next.end(), block.begin());
      Exchange(handle, kCmdProgram, block);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (count > 0) std::printf("exchanges=%ld seconds=%.3f rate=%.0f/s\n", count, seconds, count / seconds);
  }

  libusb_release_interface(handle, kInterface);
  libusb_close(handle);
  libusb_exit(context);
  return exitStatus;
}

// The umockdev adapter seen through raw libusb: what the device link tests
// take for granted (time-outs, unplug, odd bus layouts) checked at the
// transfer level.
#include "DeviceDescription.h"
#include "HostFrames.h"
#include "MirelDevice.h"
#include "UsbTestbed.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdint>
#include <vector>

namespace {

using mirel::DeviceConfig;
using mirel::MirelDevice;
using mirel::ReplyFault;
using mirel::TestbedOptions;
using mirel::UsbTestbed;
using Bytes = std::vector<uint8_t>;
namespace usb = mirel::usb;

constexpr unsigned kTimeoutMs = 1000;
constexpr int kTimeoutSlackMs = 300;

constexpr size_t kHeader = mirel::kFrameHeaderSize;

using mirel::host::Frame;
using mirel::host::Get16;

// A libusb session on the emulated bus.
class RawHost {
 public:
  RawHost() { EXPECT_EQ(libusb_init(&m_context), 0); }
  ~RawHost() {
    Close();
    libusb_exit(m_context);
  }

  // Tries every matching device in list order; counts the ones it skipped.
  bool Open() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    for (ssize_t i = 0; i < count && !m_handle; ++i) {
      libusb_device_descriptor d;
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != usb::kVendorId ||
          d.idProduct != usb::kProductId)
        continue;
      ++m_matching;
      if (libusb_open(list[i], &m_handle) != 0) {
        m_handle = nullptr;
        ++m_skipped;
        continue;
      }
      libusb_config_descriptor* config = nullptr;
      m_configError = libusb_get_config_descriptor(list[i], 0, &config);
      if (config) libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    return m_handle && libusb_claim_interface(m_handle, usb::kInterfaceNumber) == 0;
  }

  void Close() {
    if (!m_handle) return;
    libusb_release_interface(m_handle, usb::kInterfaceNumber);
    libusb_close(m_handle);
    m_handle = nullptr;
  }

  int Write(const Bytes& frame) {
    int sent = 0;
    int r = libusb_bulk_transfer(m_handle, usb::kEndpointOut, const_cast<uint8_t*>(frame.data()),
                                 static_cast<int>(frame.size()), &sent, kTimeoutMs);
    if (r == 0) {
      EXPECT_EQ(sent, static_cast<int>(frame.size()));
    }
    return r;
  }

  int Read(Bytes& reply, size_t capacity = mirel::kReplyCapacity) {
    reply.assign(capacity, 0);
    int got = 0;
    int r = libusb_bulk_transfer(m_handle, usb::kEndpointIn, reply.data(),
                                 static_cast<int>(capacity), &got, kTimeoutMs);
    reply.resize(static_cast<size_t>(got));
    return r;
  }

  int Control(uint8_t type, uint8_t request, uint8_t* data = nullptr, uint16_t length = 0) {
    return libusb_control_transfer(m_handle, type, request, 0, 0, data, length, kTimeoutMs);
  }

  libusb_context* Context() { return m_context; }
  libusb_device_handle* Handle() { return m_handle; }
  int Matching() const { return m_matching; }
  int Skipped() const { return m_skipped; }
  int ConfigError() const { return m_configError; }

 private:
  libusb_context* m_context = nullptr;
  libusb_device_handle* m_handle = nullptr;
  int m_matching = 0;
  int m_skipped = 0;
  int m_configError = 0;
};

TEST(EmulatorLink, OpenRequestAndOneExchange) {
  DeviceConfig config;
  config.serial = 0x2345;
  config.platform = 0x0A0B;
  MirelDevice device(config);
  UsbTestbed bed(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.Control(mirel::kRequestTypeVendorOut, mirel::kReqOpen), 0);
  uint8_t platform[2] = {};
  EXPECT_EQ(host.Control(mirel::kRequestTypeVendorIn, mirel::kReqPlatform, platform, 2), 2);
  EXPECT_EQ(platform[0] | platform[1] << 8, 0x0A0B);

  ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
  Bytes reply;
  ASSERT_EQ(host.Read(reply), 0);
  ASSERT_EQ(reply.size(), kHeader + mirel::kInfoPayloadSize);
  EXPECT_EQ(Get16(reply, 0), reply.size());
  EXPECT_EQ(Get16(reply, 2), mirel::kCmdGetInfo | mirel::kReplyFlag);
  EXPECT_EQ(Get16(reply, kHeader + mirel::kInfoSerialOffset), 0x2345);

  const auto log = device.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, mirel::LogEntry::Kind::Vendor);
  EXPECT_EQ(log[0].request, mirel::kReqOpen);
  EXPECT_EQ(log[2].code, mirel::kCmdGetInfo);
}

// Runs libusb's event loop until the transfer has finished.
void Wait(libusb_context* context, const int& done) {
  while (!done) libusb_handle_events_completed(context, const_cast<int*>(&done));
}

struct AsyncRead {
  Bytes buffer = Bytes(mirel::kReplyCapacity);
  int done = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
  libusb_transfer* transfer = libusb_alloc_transfer(0);

  explicit AsyncRead(libusb_device_handle* handle) {
    libusb_fill_bulk_transfer(transfer, handle, usb::kEndpointIn, buffer.data(),
                              static_cast<int>(buffer.size()), &AsyncRead::Done, this, kTimeoutMs);
  }
  ~AsyncRead() { libusb_free_transfer(transfer); }
  static void LIBUSB_CALL Done(libusb_transfer* t) {
    auto* self = static_cast<AsyncRead*>(t->user_data);
    self->status = t->status;
    self->actual = t->actual_length;
    self->done = 1;
  }
};

TEST(EmulatorLink, UnansweredReadTimesOutAndLeavesTheNextReplyAlone) {
  DeviceConfig config;
  config.faultByIndex[1] = ReplyFault::NoReply;
  MirelDevice device(config);
  UsbTestbed bed(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
  Bytes reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Read(reply), LIBUSB_ERROR_TIMEOUT);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, static_cast<long>(kTimeoutMs) - 10);
  EXPECT_LT(waited, static_cast<long>(kTimeoutMs) + kTimeoutSlackMs);

  ASSERT_EQ(host.Write(Frame(mirel::kCmdErase, Bytes(8, 0))), 0);
  ASSERT_EQ(host.Read(reply), 0);
  EXPECT_EQ(reply, Frame(mirel::kCmdErase | mirel::kReplyFlag));
}

TEST(EmulatorLink, ReadWaitingBeforeTheWriteGetsTheReply) {
  MirelDevice device;
  UsbTestbed bed(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  AsyncRead read(host.Handle());
  ASSERT_EQ(libusb_submit_transfer(read.transfer), 0);
  ASSERT_EQ(host.Write(Frame(mirel::kCmdSetInfo, Bytes(mirel::kSetInfoPayloadSize, 0))), 0);
  Wait(host.Context(), read.done);
  EXPECT_EQ(read.status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(read.actual, static_cast<int>(kHeader));
  EXPECT_EQ(Get16(read.buffer, 2), mirel::kCmdSetInfo | mirel::kReplyFlag);
}

TEST(EmulatorLink, ReplyLongerThanTheReadIsAnOverflow) {
  DeviceConfig config;
  config.infoPayloadSize = 300;
  MirelDevice device(config);
  UsbTestbed bed(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
  Bytes reply;
  EXPECT_EQ(host.Read(reply, 4 * usb::kMaxPacketSize), LIBUSB_ERROR_OVERFLOW);
}

TEST(EmulatorLink, UnplugFailsTheWaitingReadAndLaterTransfers) {
  MirelDevice device;
  UsbTestbed bed(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  AsyncRead read(host.Handle());
  ASSERT_EQ(libusb_submit_transfer(read.transfer), 0);
  ASSERT_TRUE(bed.Plugged());
  bed.Unplug();
  EXPECT_FALSE(bed.Plugged());
  Wait(host.Context(), read.done);
  EXPECT_EQ(read.status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(host.Control(mirel::kRequestTypeVendorOut, mirel::kReqOpen), LIBUSB_ERROR_NO_DEVICE);
  bed.Unplug();  // twice is harmless
}

TEST(EmulatorLink, UnplugFaultWaitsUntilItsReplyIsCollected) {
  for (ReplyFault fault : {ReplyFault::None, ReplyFault::NoReply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    DeviceConfig config;
    config.unplugAfterCommand = 2;
    config.faultByIndex[2] = fault;
    MirelDevice device(config);
    UsbTestbed bed(device);
    RawHost host;
    ASSERT_TRUE(host.Open());
    Bytes reply;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
    // The first reply is still queued, so the unplug has to wait for it.
    EXPECT_TRUE(bed.Plugged());
    ASSERT_EQ(host.Read(reply), 0);
    if (fault == ReplyFault::None) {
      ASSERT_EQ(host.Read(reply), 0);
      EXPECT_EQ(reply.size(), kHeader + mirel::kInfoPayloadSize);
    }
    EXPECT_FALSE(bed.Plugged());
    // No time-out: the read fails at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Read(reply), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs / 2));
  }
}

TEST(EmulatorLink, BusLayouts) {
  struct Case {
    const char* name;
    TestbedOptions options;
    int matching, skipped;
    bool opens;
    int configError;
  };
  const Case cases[] = {
      {"no device", {0, false}, 0, 0, false, 0},
      {"first of two cannot be opened", {2, false}, 2, 1, true, 0},
      {"no configuration", {1, true}, 1, 0, false, LIBUSB_ERROR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirelDevice device;
    UsbTestbed bed(device, c.options);
    RawHost host;
    EXPECT_EQ(host.Open(), c.opens);
    EXPECT_EQ(host.Matching(), c.matching);
    EXPECT_EQ(host.Skipped(), c.skipped);
    EXPECT_EQ(host.ConfigError(), c.configError);
    if (c.opens) {
      EXPECT_EQ(host.Control(mirel::kRequestTypeVendorOut, mirel::kReqOpen), 0);
      EXPECT_EQ(device.Log().size(), 1u) << "the model sits behind the openable one";
    }
  }
}

TEST(EmulatorLink, TestbedGoneWhileAHandleIsOpen) {
  MirelDevice device;
  auto bed = std::make_unique<UsbTestbed>(device);
  {
    RawHost host;
    ASSERT_TRUE(host.Open());
    bed.reset();
    EXPECT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), LIBUSB_ERROR_NO_DEVICE);
  }  // closes the stale handle
  UsbTestbed next(device);
  RawHost host;
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
}

}  // namespace

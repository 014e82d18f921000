// The umockdev adapter seen through raw libusb: what the device link tests
// take for granted (time-outs, unplug, odd bus layouts) checked at the
// transfer level.
#include "device/DeviceDescription.h"
#include "device/HostFrames.h"
#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <cstdio>
#include <thread>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using mirel::BusDevice;
using mirel::DeviceConfig;
using mirel::MirelDevice;
using mirel::ReplyFault;
using mirel::TestbedOptions;
using mirel::UsbTestbed;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace usb = mirel::usb;

constexpr unsigned kTimeoutMs = 1000;
constexpr int kTimeoutSlackMs = 300;

constexpr size_t kHeader = mirel::kFrameHeaderSize;

using mirel::host::Frame;
using mirel::host::Get16;

// A libusb session on the emulated bus, with its own context or one it
// shares with other hosts.
class RawHost {
 public:
  RawHost() : m_owned(true) { EXPECT_EQ(libusb_init(&m_context), 0); }
  explicit RawHost(libusb_context* shared) : m_context(shared), m_owned(false) {}
  ~RawHost() {
    Close();
    if (m_owned) libusb_exit(m_context);
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  // Opens and claims the index-th matching device in list order.
  bool OpenIndex(size_t index) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    size_t seen = 0;
    for (ssize_t i = 0; i < count && !m_handle; ++i) {
      libusb_device_descriptor d;
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != usb::kVendorId ||
          d.idProduct != usb::kProductId || seen++ != index)
        continue;
      if (libusb_open(list[i], &m_handle) != 0) m_handle = nullptr;
    }
    libusb_free_device_list(list, 1);
    return m_handle && libusb_claim_interface(m_handle, usb::kInterfaceNumber) == 0;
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
    int r =
        libusb_bulk_transfer(m_handle, usb::kEndpointIn, reply.data(), static_cast<int>(capacity), &got, kTimeoutMs);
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
  const bool m_owned;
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
    libusb_fill_bulk_transfer(transfer, handle, usb::kEndpointIn, buffer.data(), static_cast<int>(buffer.size()),
                              &AsyncRead::Done, this, kTimeoutMs);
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
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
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

// Entries of a /proc/self folder: threads in task, descriptors in fd.
size_t EntriesOf(const char* folder) {
  size_t entries = 0;
  DIR* dir = opendir(folder);
  while (dirent* entry = dir ? readdir(dir) : nullptr)
    if (entry->d_name[0] != '.') ++entries;
  if (dir) closedir(dir);
  return entries;
}

// The process's descriptors and what each is.
std::map<int, std::string> Descriptors() {
  std::map<int, std::string> named;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    named[std::atoi(entry->d_name)] = target;
  }
  if (dir) closedir(dir);
  return named;
}

// The descriptors in `now` that were not in `before`, for a failure message.
std::string Added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string added = "descriptors opened since:";
  for (const auto& [fd, target] : now)
    if (before.count(fd) == 0 || before.at(fd) != target) added += " " + std::to_string(fd) + "=" + target;
  return added;
}

// The node listeners umockdev 0.17 leaves open, now and then, for a node
// whose handler is finalised just before its testbed: sockets in `now`
// bound to a node's ioctl path in a testbed's folder that is gone, and
// not in `before`.
size_t NodeListenersLeft(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::set<std::string> inodes;
  for (const auto& [fd, target] : now)
    if (target.rfind("socket:[", 0) == 0 && (before.count(fd) == 0 || before.at(fd) != target))
      inodes.insert(target.substr(8, target.size() - 9));
  size_t left = 0;
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string word, inode, path;
    for (int i = 0; i < 6 && fields >> word; ++i) {
    }
    fields >> inode >> path;
    const size_t ioctl = path.find("/ioctl/dev/");
    if (inodes.count(inode) && ioctl != std::string::npos && access(path.substr(0, ioctl).c_str(), F_OK) != 0) ++left;
  }
  return left;
}

TEST(EmulatorLink, TestbedsLeaveNoThreadOrDescriptorBehind) {
  constexpr int kRounds = 6;
  // umockdev 0.17 never closes its fallback ioctl listener (a socket and
  // an eventfd) when a testbed is finalised, and now and then a node
  // listener (NodeListenersLeft); everything else must go.
  constexpr size_t kKeptByUmockdev = 2;
  // A testbed gone while the host held its node is kept until the host has
  // closed it and umockdev has noticed (on its own thread, later under
  // load); the last one is waited for here, as no later testbed comes to
  // finalise it. Never reached unless it is broken.
  constexpr milliseconds kCloseNoticeLimit(30000);
  // Threads end a moment after their testbed is finalised.
  constexpr milliseconds kSettleLimit(3000);
  std::vector<std::string> roots;
  const auto round = [&roots](bool closeFirst) {
    MirelDevice device;
    auto bed = std::make_unique<UsbTestbed>(device);
    roots.push_back(bed->RootDir());
    RawHost host;
    ASSERT_TRUE(host.Open());
    ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
    Bytes reply;
    ASSERT_EQ(host.Read(reply), 0);
    EXPECT_EQ(device.FramesReceived(), 1u);
    // Gone while the host holds the node: kept until the host has closed it.
    if (closeFirst) host.Close();
    bed.reset();
  };
  // GLib and libusb start what they keep for the process on both paths.
  round(false);
  round(true);
  ASSERT_TRUE(UsbTestbed::ReleaseRetired(kCloseNoticeLimit));
  const size_t threads = EntriesOf("/proc/self/task");
  const size_t descriptors = EntriesOf("/proc/self/fd");
  const std::map<int, std::string> before = Descriptors();
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    round(i % 2 == 0 || i == kRounds - 1);
  }
  ASSERT_TRUE(UsbTestbed::ReleaseRetired(kCloseNoticeLimit));
  const auto start = Clock::now();
  const size_t descriptorsLeft = descriptors + kKeptByUmockdev * kRounds;
  const auto left = [&] { return descriptorsLeft + NodeListenersLeft(before, Descriptors()); };
  while ((EntriesOf("/proc/self/task") > threads || EntriesOf("/proc/self/fd") > left()) &&
         Clock::now() - start < kSettleLimit)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(EntriesOf("/proc/self/task"), threads);
  EXPECT_EQ(EntriesOf("/proc/self/fd"), left()) << Added(before, Descriptors());
  for (const std::string& root : roots) EXPECT_NE(access(root.c_str(), F_OK), 0) << root;
}

// The serial a device reports to GET_INFO, or -1.
int SerialOf(RawHost& host) {
  Bytes reply;
  if (host.Write(Frame(mirel::kCmdGetInfo)) != 0 || host.Read(reply) != 0 ||
      reply.size() < kHeader + mirel::kInfoSerialOffset + 2)
    return -1;
  return Get16(reply, kHeader + mirel::kInfoSerialOffset);
}

// Models with serials 0x100, 0x101, ...
std::vector<std::unique_ptr<MirelDevice>> Models(size_t count, milliseconds latency = {}) {
  std::vector<std::unique_ptr<MirelDevice>> models;
  for (size_t k = 0; k < count; ++k) {
    DeviceConfig config;
    config.serial = static_cast<uint16_t>(0x100 + k);
    config.replyLatency = latency;
    models.push_back(std::make_unique<MirelDevice>(config));
  }
  return models;
}

std::vector<BusDevice> Bus(const std::vector<std::unique_ptr<MirelDevice>>& models) {
  std::vector<BusDevice> bus;
  for (const auto& model : models) {
    BusDevice device;
    device.model = model.get();
    bus.push_back(device);
  }
  return bus;
}

TEST(EmulatorLink, DeviceKIsTheKthListedAndHasItsOwnModel) {
  // Past nine devices the sysfs names need two digits to sort right.
  for (size_t count : {size_t{3}, UsbTestbed::kMaxDevices}) {
    SCOPED_TRACE(count);
    auto models = Models(count);
    UsbTestbed bed(Bus(models));
    ASSERT_EQ(bed.Devices(), count);
    for (size_t k = 0; k < count; ++k) {
      SCOPED_TRACE(k);
      RawHost host;
      ASSERT_TRUE(host.OpenIndex(k));
      EXPECT_EQ(SerialOf(host), static_cast<int>(0x100 + k));
    }
    for (const auto& model : models) EXPECT_EQ(model->FramesReceived(), 1u);
  }
}

TEST(EmulatorLink, OneDevicesLatencyHoldsUpNoOther) {
  const milliseconds latency(600);
  auto models = Models(2);
  DeviceConfig slow = models[0]->Config();
  slow.replyLatency = latency;
  models[0]->Configure(slow);
  UsbTestbed bed(Bus(models));
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  {
    // One context: the fast device's transfers also run the slow one's
    // events, so its read would finish as soon as its reply were there.
    RawHost slowHost(context), fastHost(context);
    ASSERT_TRUE(slowHost.OpenIndex(0));
    ASSERT_TRUE(fastHost.OpenIndex(1));
    const auto sent = Clock::now();
    ASSERT_EQ(slowHost.Write(Frame(mirel::kCmdGetInfo)), 0);
    AsyncRead read(slowHost.Handle());
    ASSERT_EQ(libusb_submit_transfer(read.transfer), 0);
    EXPECT_EQ(SerialOf(fastHost), 0x101);
    EXPECT_FALSE(read.done) << "the slow reply came early, or the fast device waited for it";
    Wait(context, read.done);
    EXPECT_GE(Clock::now() - sent, latency);
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(Get16(read.buffer, kHeader + mirel::kInfoSerialOffset), 0x100);
  }
  libusb_exit(context);
}

TEST(EmulatorLink, LatencyDelaysRepliesWithoutBendingTimeOuts) {
  struct Case {
    const char* name;
    long latencyMs;
    ReplyFault firstReply;
    int firstRead;  // libusb's result for the first frame's read
    // What the second read (after a second frame) gets: the first
    // frame's late reply, or its own.
    uint16_t secondCode;
  };
  const Case cases[] = {
      {"delayed", 150, ReplyFault::None, 0, mirel::kCmdErase},
      {"no reply still times out", 150, ReplyFault::NoReply, LIBUSB_ERROR_TIMEOUT, mirel::kCmdErase},
      {"later than the time-out", 1200, ReplyFault::None, LIBUSB_ERROR_TIMEOUT, mirel::kCmdGetInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig config;
    config.replyLatency = milliseconds(c.latencyMs);
    config.faultByIndex[1] = c.firstReply;
    MirelDevice device(config);
    UsbTestbed bed(device);
    RawHost host;
    ASSERT_TRUE(host.Open());
    Bytes reply;
    auto start = Clock::now();
    ASSERT_EQ(host.Write(Frame(mirel::kCmdGetInfo)), 0);
    EXPECT_EQ(host.Read(reply), c.firstRead);
    const long waited = static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    if (c.firstRead == LIBUSB_ERROR_TIMEOUT) {
      EXPECT_GE(waited, static_cast<long>(kTimeoutMs) - 10);
      EXPECT_LT(waited, static_cast<long>(kTimeoutMs) + kTimeoutSlackMs);
    } else {
      EXPECT_GE(waited, c.latencyMs);
    }
    ASSERT_EQ(host.Write(Frame(mirel::kCmdErase, Bytes(8, 0))), 0);
    ASSERT_EQ(host.Read(reply), 0);
    ASSERT_GE(reply.size(), kHeader);
    EXPECT_EQ(Get16(reply, 2), c.secondCode | mirel::kReplyFlag);
  }
}

struct Hotplug {
  int arrived = 0, left = 0;
  static int LIBUSB_CALL Seen(libusb_context*, libusb_device*, libusb_hotplug_event event, void* self) {
    auto* counts = static_cast<Hotplug*>(self);
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? counts->arrived : counts->left)++;
    return 0;
  }
};

// Runs libusb's events until `count` is non-zero or `limit` has passed.
void WaitForEvent(libusb_context* context, const int& count, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  timeval tick{0, 10000};
  while (!count && Clock::now() < deadline) libusb_handle_events_timeout(context, &tick);
}

TEST(EmulatorLink, DevicePluggedInLaterAnnouncesItself) {
  const milliseconds kEventLimit(5000);
  auto models = Models(2);
  auto bus = Bus(models);
  bus[1].later = true;
  UsbTestbed bed(bus);
  EXPECT_TRUE(bed.Plugged(0));
  EXPECT_FALSE(bed.Plugged(1));
  {
    RawHost host;
    EXPECT_FALSE(host.OpenIndex(1)) << "listed before it was plugged in";
  }
  RawHost watcher;
  Hotplug seen;
  libusb_hotplug_callback_handle callback;
  ASSERT_EQ(libusb_hotplug_register_callback(watcher.Context(),
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                             LIBUSB_HOTPLUG_NO_FLAGS, usb::kVendorId, usb::kProductId,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &Hotplug::Seen, &seen, &callback),
            LIBUSB_SUCCESS);
  bed.PlugIn(1);
  WaitForEvent(watcher.Context(), seen.arrived, kEventLimit);
  EXPECT_EQ(seen.arrived, 1);
  EXPECT_TRUE(bed.Plugged(1));
  {
    RawHost host;  // a fresh list has it in its place
    ASSERT_TRUE(host.OpenIndex(1));
    EXPECT_EQ(SerialOf(host), 0x101);
  }
  bed.Unplug(1);
  WaitForEvent(watcher.Context(), seen.left, kEventLimit);
  EXPECT_EQ(seen.left, 1);
  bed.PlugIn(1);  // once only
  EXPECT_FALSE(bed.Plugged(1));
  libusb_hotplug_deregister_callback(watcher.Context(), callback);
}

TEST(EmulatorLink, PlugInAfterWaitsAtLeastItsDelay) {
  const milliseconds delay(300);
  auto models = Models(1);
  auto bus = Bus(models);
  bus[0].later = true;
  UsbTestbed bed(bus);
  const auto start = Clock::now();
  bed.PlugInAfter(0, delay);
  while (!bed.Plugged(0) && Clock::now() - start < 10 * delay) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(Clock::now() - start, delay);
  ASSERT_TRUE(bed.Plugged(0));
  RawHost host;
  ASSERT_TRUE(host.OpenIndex(0));
  EXPECT_EQ(SerialOf(host), 0x100);
}

// The testbed's children (umockdev's device adds and uevents) run under a
// tracer that kills one of them on entry to its n-th call that may change
// a file: each n leaves what an add or uevent that died at that point
// leaves.
bool MayChangeFiles(uint64_t call) {
  static const std::set<uint64_t> calls = {
      SYS_open,      SYS_openat,  SYS_creat,     SYS_write,   SYS_writev, SYS_pwrite64, SYS_mkdir,
      SYS_mkdirat,   SYS_symlink, SYS_symlinkat, SYS_link,    SYS_linkat, SYS_rename,   SYS_renameat,
      SYS_renameat2, SYS_unlink,  SYS_unlinkat,  SYS_rmdir,   SYS_chmod,  SYS_fchmod,   SYS_fchmodat,
      SYS_mknod,     SYS_mknodat, SYS_sendto,    SYS_sendmsg, SYS_connect};
  return calls.count(call) > 0;
}

class ChildKiller {
 public:
  // Kills the first child doing `what` at its n-th such call; the others
  // run to their end.
  ChildKiller(std::string what, int n) : m_what(std::move(what)), m_n(n) {}

  mirel::ChildProbe Probe() {
    return [this](pid_t child, const char* what) {
      const bool victim = !m_done && m_what == what;
      if (!victim) return Run(child, 0);
      m_done = true;
      const int status = Run(child, m_n);
      m_victimEnded = !m_reached && WIFEXITED(status);
      return status;
    };
  }
  // The victim's n-th call came (it did not end before it).
  bool Reached() const { return m_reached; }
  // The victim ran to its end before its n-th call; when neither this nor
  // Reached(), the testbed ended it as stuck.
  bool VictimEnded() const { return m_victimEnded; }
  int Children() const { return m_children; }

 private:
  int Run(pid_t child, int n) {
    ++m_children;
    int status = 0;
    // Its own SIGSTOP first.
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) return status;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0;
    long deliver = 0;
    for (;;) {
      // Only the victim stops at its calls.
      if (ptrace(n > 0 ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, deliver) != 0)
        ADD_FAILURE() << "ptrace: " << errno;
      deliver = 0;
      if (waitpid(child, &status, __WALL) != child || WIFEXITED(status) || WIFSIGNALED(status)) return status;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        if (WSTOPSIG(status) != SIGSTOP) deliver = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info info{};
      if (n > 0 && ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && MayChangeFiles(info.entry.nr) && ++seen == n) {
        m_reached = true;
        kill(child, SIGKILL);
        while (waitpid(child, &status, __WALL) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        return status;
      }
    }
  }

  const std::string m_what;
  const int m_n;
  bool m_done = false;
  bool m_reached = false;
  bool m_victimEnded = false;
  int m_children = 0;
};

// The testbed's sysfs and /dev, by path under its root.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> entries;
  std::vector<std::string> folders = {"/sys", "/dev"};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    DIR* dir = opendir((root + folder).c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.insert(folder + "/" + name);
      if (entry->d_type == DT_DIR) folders.push_back(folder + "/" + name);
    }
    if (dir) closedir(dir);
  }
  return entries;
}

TEST(EmulatorLink, AnAddKilledAtAnyPointIsTriedAgainAndLeavesOneWholeDevice) {
  std::set<std::string> whole;
  {
    auto models = Models(1);
    UsbTestbed bed(Bus(models));
    whole = Tree(bed.RootDir());
  }
  ASSERT_FALSE(whole.empty());
  int points = 0;
  int stuck = 0;
  constexpr int kStuckLimit = 5;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("the add killed at its call " + std::to_string(n));
    auto models = Models(1);
    ChildKiller killer("device", n);
    mirel::BusOptions options;
    options.childProbe = killer.Probe();
    std::unique_ptr<UsbTestbed> bed;
    ASSERT_NO_THROW(bed = std::make_unique<UsbTestbed>(Bus(models), options));
    EXPECT_EQ(Tree(bed->RootDir()), whole) << "a failed try left part of a device";
    RawHost host;
    ASSERT_TRUE(host.Open());
    EXPECT_EQ(host.Matching(), 1) << "listed twice";
    EXPECT_EQ(SerialOf(host), 0x100);
    if (!killer.Reached() && !killer.VictimEnded()) {
      // Ended as stuck before call n (a lock held at the fork): n again.
      ASSERT_LT(++stuck, kStuckLimit) << "the add's child was stuck again and again";
      --n;
      continue;
    }
    if (!killer.Reached()) break;  // the add ran to its end before call n
    EXPECT_GE(killer.Children(), 2) << "the killed try was not tried again";
    ++points;
  }
  EXPECT_GT(points, 3) << "the add was killed at too few points to tell";
  std::printf("the add was killed at each of its %d calls that may change a file\n", points);
}

// The add has its own "add" uevent besides the one sent after it, so the
// remove shows a uevent child's failure alone.
TEST(EmulatorLink, ARemoveUeventKilledOnItsWayIsSentAgain) {
  const milliseconds kEventLimit(5000);
  auto models = Models(1);
  // Killed on its first call that may reach a client: before its event
  // is out.
  ChildKiller killer("remove", 1);
  mirel::BusOptions options;
  options.childProbe = killer.Probe();
  UsbTestbed bed(Bus(models), options);
  RawHost watcher;
  Hotplug seen;
  libusb_hotplug_callback_handle callback;
  ASSERT_EQ(libusb_hotplug_register_callback(watcher.Context(), LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                             LIBUSB_HOTPLUG_NO_FLAGS, usb::kVendorId, usb::kProductId,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &Hotplug::Seen, &seen, &callback),
            LIBUSB_SUCCESS);
  bed.Unplug(0);
  WaitForEvent(watcher.Context(), seen.left, kEventLimit);
  EXPECT_EQ(seen.left, 1);
  EXPECT_TRUE(killer.Reached());
  libusb_hotplug_deregister_callback(watcher.Context(), callback);
}

// A host that lists the bus while a board is still being added may find
// its node, open it and ask at once: the reply to that stays for its read.
TEST(EmulatorLink, ARequestToABoardStillBeingAddedKeepsItsReply) {
  auto models = Models(1);
  auto bus = Bus(models);
  bus[0].later = true;
  ChildKiller runner("", 0);  // runs every child to its end
  const mirel::ChildProbe run = runner.Probe();
  std::unique_ptr<RawHost> host;
  mirel::BusOptions options;
  options.childProbe = [&](pid_t child, const char* what) {
    const int status = run(child, what);
    if (std::string(what) == "device" && !host) {
      // The add's child is done, the testbed not yet: the node is there.
      host = std::make_unique<RawHost>();
      EXPECT_TRUE(host->OpenIndex(0));
      EXPECT_EQ(host->Write(Frame(mirel::kCmdGetInfo)), 0);
    }
    return status;
  };
  UsbTestbed bed(bus, options);
  bed.PlugIn(0);
  ASSERT_TRUE(host);
  Bytes reply;
  EXPECT_EQ(host->Read(reply), 0) << "the reply was dropped as the add ended";
  EXPECT_EQ(Get16(reply, 2), mirel::kCmdGetInfo | mirel::kReplyFlag);
  host.reset();
}

// A board that pulls itself out (its model's unplug) is gone for its host
// at once; its removal, a child that may take seconds on a busy machine,
// is done away from the thread that answers every board's requests. Here
// the removal's child is held until the other board has answered.
TEST(EmulatorLink, ABoardLeavingHoldsUpNoOtherBoardsReplies) {
  const milliseconds kHoldLimit(5000);
  auto models = Models(2);
  DeviceConfig leaving = models[0]->Config();
  leaving.unplugAfterCommand = 1;
  models[0]->Configure(leaving);
  ChildKiller runner("", 0);
  const mirel::ChildProbe run = runner.Probe();
  std::mutex mutex;
  std::condition_variable changed;
  bool removing = false, answered = false, released = false;
  mirel::BusOptions options;
  options.childProbe = [&](pid_t child, const char* what) {
    if (std::string(what) == "remove") {
      std::unique_lock<std::mutex> lock(mutex);
      removing = true;
      changed.notify_all();
      changed.wait_for(lock, kHoldLimit, [&] { return answered; });
      released = true;
    }
    return run(child, what);
  };
  UsbTestbed bed(Bus(models), options);
  RawHost first, second;
  ASSERT_TRUE(first.OpenIndex(0));
  ASSERT_TRUE(second.OpenIndex(1));
  EXPECT_EQ(SerialOf(first), 0x100);  // its last answer: then it leaves
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kHoldLimit, [&] { return removing; })) << "the first board did not leave";
  }
  const int serial = SerialOf(second);
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = !released;
    answered = true;
  }
  changed.notify_all();
  EXPECT_EQ(serial, 0x101);
  EXPECT_TRUE(held) << "the other board's answer waited for the first one's removal";
  EXPECT_EQ(first.Write(Frame(mirel::kCmdGetInfo)), LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace

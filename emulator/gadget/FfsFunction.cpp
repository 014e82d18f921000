#include "gadget/FfsFunction.h"

#include "device/DeviceDescription.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <endian.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace mirel::gadget {
namespace {

constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kEndpointCount = 2;
constexpr uint32_t kDescriptorsPerSpeed = 3;  // the interface and its two endpoints
constexpr uint32_t kDescriptorFlags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                                      // The vendor requests go to the device, not the interface.
                                      FUNCTIONFS_ALL_CTRL_RECIP;
constexpr size_t kStringsSize = 16;  // header alone: no strings, no languages
constexpr size_t kEventBatch = 4;
// The largest transfer read at once: a frame's length field is 16 bits.
constexpr size_t kTransferCapacity = 0x10000 + kHighSpeedPacket;
constexpr auto kStopRetry = std::chrono::milliseconds(20);
constexpr auto kUnplugGrace = std::chrono::milliseconds(200);
constexpr uint64_t kEventOne = 1;

class Bytes {
 public:
  Bytes& U8(uint8_t v) {
    m_bytes.push_back(v);
    return *this;
  }
  Bytes& Le16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Bytes& Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)).Le16(static_cast<uint16_t>(v >> 16)); }
  std::vector<uint8_t>& Data() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

void PutSpeed(Bytes& b, uint16_t packet) {
  b.U8(USB_DT_INTERFACE_SIZE).U8(USB_DT_INTERFACE).U8(usb::kInterfaceNumber).U8(0).U8(kEndpointCount);
  b.U8(kClassVendor).U8(0).U8(0).U8(0);
  // IN first: the controller gives the first bulk endpoint asked for its
  // first bulk IN, 0x81.
  for (uint8_t address : {usb::kEndpointIn, usb::kEndpointOut})
    b.U8(USB_DT_ENDPOINT_SIZE).U8(USB_DT_ENDPOINT).U8(address).U8(USB_ENDPOINT_XFER_BULK).Le16(packet).U8(0);
}

std::vector<uint8_t> Descriptors() {
  Bytes b;
  b.Le32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2).Le32(0).Le32(kDescriptorFlags);
  b.Le32(kDescriptorsPerSpeed).Le32(kDescriptorsPerSpeed);
  PutSpeed(b, kFullSpeedPacket);
  PutSpeed(b, kHighSpeedPacket);
  auto& data = b.Data();
  const auto length = static_cast<uint32_t>(data.size());
  for (size_t i = 0; i < 4; ++i) data[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return data;
}

std::vector<uint8_t> Strings() {
  Bytes b;
  b.Le32(FUNCTIONFS_STRINGS_MAGIC).Le32(kStringsSize).Le32(0).Le32(0);
  return b.Data();
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path);
  return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The endpoint's packet size at the speed the host uses now (it waits
// until the host has configured the device).
size_t PacketSize(int endpoint) {
  usb_endpoint_descriptor descriptor{};
  if (ioctl(endpoint, FUNCTIONFS_ENDPOINT_DESC, &descriptor) != 0) return 0;
  return le16toh(descriptor.wMaxPacketSize) & USB_ENDPOINT_MAXP_MASK;
}

size_t RoundUp(size_t n, size_t packet) {
  return (n + packet - 1) / packet * packet;
}

void Wake(int) {}

}  // namespace

const char* EventName(FunctionEvent event) {
  switch (event) {
    case FunctionEvent::Bound:
      return "bound";
    case FunctionEvent::Unbound:
      return "unbound";
    case FunctionEvent::Enabled:
      return "configured by the host";
    case FunctionEvent::Disabled:
      return "deconfigured";
    case FunctionEvent::Suspended:
      return "suspended";
    case FunctionEvent::Resumed:
      return "resumed";
  }
  return "?";
}

FfsFunction::FfsFunction(const std::string& directory, MirelDevice& device) : m_device(device) {
  struct sigaction wake {};
  wake.sa_handler = Wake;  // no SA_RESTART: a blocked endpoint read ends
  sigemptyset(&wake.sa_mask);
  sigaction(SIGUSR1, &wake, nullptr);

  m_unplugEvent = eventfd(0, EFD_CLOEXEC);
  if (m_unplugEvent < 0) Fail("eventfd");
  try {
    m_ep0 = Open(directory + "/ep0");
    WriteDescriptors();
    m_in = Open(directory + "/ep1");  // in the order the descriptors give them
    m_out = Open(directory + "/ep2");
  } catch (...) {
    for (int fd : {m_out, m_in, m_ep0, m_unplugEvent})
      if (fd >= 0) close(fd);
    throw;
  }
  m_outThread = std::thread([this] { ServeOut(); });
  m_inThread = std::thread([this] { ServeIn(); });
}

FfsFunction::~FfsFunction() {
  m_stop = true;
  Stop(m_outThread, m_outDone);
  Stop(m_inThread, m_inDone);
  for (int fd : {m_out, m_in, m_ep0, m_unplugEvent}) close(fd);
}

void FfsFunction::Stop(std::thread& thread, const std::atomic<bool>& done) {
  // A signal that lands just before the thread blocks is lost, so it is
  // sent until the thread has seen the stop.
  while (!done) {
    Notify();
    pthread_kill(thread.native_handle(), SIGUSR1);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_replyQueued.wait_for(lock, kStopRetry, [&] { return done.load(); });
  }
  thread.join();
}

void FfsFunction::Notify() {
  // Taking the lock orders this after a waiter's look at the model.
  { std::lock_guard<std::mutex> lock(m_mutex); }
  m_replyQueued.notify_all();
}

void FfsFunction::WriteDescriptors() {
  if (!WriteAll(m_ep0, Descriptors())) Fail("FunctionFS refused the descriptors");
  if (!WriteAll(m_ep0, Strings())) Fail("FunctionFS refused the strings");
}

std::vector<FunctionEvent> FfsFunction::HandleControl() {
  std::vector<FunctionEvent> seen;
  usb_functionfs_event events[kEventBatch];
  const ssize_t n = read(m_ep0, events, sizeof events);
  if (n < 0) return seen;
  // A setup event is always the last of a batch: its data stage comes
  // before the next event.
  for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
    switch (events[i].type) {
      case FUNCTIONFS_BIND:
        seen.push_back(FunctionEvent::Bound);
        break;
      case FUNCTIONFS_UNBIND:
        seen.push_back(FunctionEvent::Unbound);
        break;
      case FUNCTIONFS_ENABLE:
        seen.push_back(FunctionEvent::Enabled);
        break;
      case FUNCTIONFS_DISABLE:
        seen.push_back(FunctionEvent::Disabled);
        break;
      case FUNCTIONFS_SUSPEND:
        seen.push_back(FunctionEvent::Suspended);
        break;
      case FUNCTIONFS_RESUME:
        seen.push_back(FunctionEvent::Resumed);
        break;
      case FUNCTIONFS_SETUP:
        AnswerSetup(reinterpret_cast<const uint8_t*>(&events[i].u.setup));
        break;
      default:
        break;
    }
  }
  return seen;
}

void FfsFunction::AnswerSetup(const uint8_t* setup) {
  usb_ctrlrequest request{};
  std::memcpy(&request, setup, sizeof request);
  const uint16_t value = le16toh(request.wValue);
  const uint16_t index = le16toh(request.wIndex);
  const uint16_t length = le16toh(request.wLength);
  const bool in = (request.bRequestType & USB_DIR_IN) != 0;
  // Reading an IN request's data stage, or writing an OUT one's, stalls it.
  auto stall = [&] {
    ssize_t ignored = in ? read(m_ep0, nullptr, 0) : write(m_ep0, nullptr, 0);
    (void)ignored;
  };
  // The core answers the standard requests itself; what comes here
  // unanswered is stalled, as the device does.
  if ((request.bRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) return stall();
  if (in) {
    auto answer = m_device.HandleControlIn(request.bRequestType, request.bRequest, value, index, length);
    if (!answer) return stall();
    answer->resize(std::min<size_t>(answer->size(), length));
    if (!WriteAll(m_ep0, *answer)) return;
  } else {
    if (!m_device.HandleControlOut(request.bRequestType, request.bRequest, value, index)) {
      stall();
    } else {
      std::vector<uint8_t> data(length);
      ssize_t ignored = read(m_ep0, data.data(), data.size());  // the data stage, then the status stage
      (void)ignored;
    }
  }
  CheckUnplug(false);
}

void FfsFunction::ServeOut() {
  std::vector<uint8_t> buffer(kTransferCapacity);
  while (!m_stop) {
    if (m_device.NextWriteFault() == WriteFault::Stall) {
      // Writing to an OUT endpoint halts it: the host's transfer then
      // fails with no byte taken. The model counts the transfer.
      if (write(m_out, buffer.data(), 0) < 0 && errno != EBADMSG) continue;  // not enabled yet, or stopped
      m_device.HandleBulkOut(nullptr, 0);
      continue;
    }
    const size_t length = ReadTransfer(buffer);
    if (length == 0) continue;
    if (m_device.UnplugDue()) {
      // The host sent on, so it has the last reply: the board is out
      // before this frame arrives, which no device sees.
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hostMovedOn = true;
      }
      Notify();
      continue;
    }
    m_device.HandleBulkOut(buffer.data(), length);
    Notify();
    CheckUnplug(false);
  }
  m_outDone = true;
}

size_t FfsFunction::ReadTransfer(std::vector<uint8_t>& buffer) {
  const size_t packet = PacketSize(m_out);
  if (packet == 0) return 0;
  // Reads are whole packets, and never reach past the frame that the
  // length field announces: the host adds no zero-length packet to a frame
  // of whole packets, so a longer read would wait for the next frame.
  size_t have = 0;
  while (!m_stop) {
    size_t want = packet;
    if (have >= kFrameHeaderSize) {
      const size_t field = buffer[0] | buffer[1] << 8;
      if (field > have) want = RoundUp(field - have, packet);
    }
    want = std::min(want, buffer.size() - have);
    const ssize_t n = read(m_out, buffer.data() + have, want);
    if (n < 0) return 0;  // unbound, deconfigured or stopped: the transfer is lost
    have += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want || have == buffer.size()) return have;  // a short packet ends it
    const size_t field = buffer[0] | buffer[1] << 8;
    if (have >= kFrameHeaderSize && field == have) return have;
  }
  return 0;
}

void FfsFunction::ServeIn() {
  while (!m_stop) {
    std::optional<std::vector<uint8_t>> reply;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_replyQueued.wait(lock, [&] { return m_stop || m_device.HasReply(); });
      if (m_stop) break;
      // A latency: the reply becomes ready later.
      const auto ready = m_device.NextReplyReady();
      if (ready && m_replyQueued.wait_until(lock, *ready, [&] { return m_stop.load(); })) break;
      reply = m_device.TakeReply();
      if (!reply) continue;
      m_writing = true;
    }
    WriteReply(*reply);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_writing = false;
    }
    CheckUnplug(true);
  }
  m_inDone = true;
}

bool FfsFunction::WriteReply(const std::vector<uint8_t>& reply) {
  const size_t packet = PacketSize(m_in);
  if (packet == 0 || !WriteAll(m_in, reply)) return false;  // lost with the host
  // A reply of whole packets ends only with a zero-length packet; without
  // it the host's larger read would wait for more.
  if (!reply.empty() && reply.size() % packet == 0) return write(m_in, reply.data(), 0) == 0;
  return true;
}

void FfsFunction::CheckUnplug(bool afterReply) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_unplugSignalled || m_writing || !m_device.UnplugDue() || m_device.HasReply()) return;
  m_unplugSignalled = true;
  // The reply has left the device, but the host's controller may not have
  // handed it on yet: the cable is pulled once the host sends again, or a
  // moment later, as an operator's hand comes after the last answer.
  if (afterReply) m_replyQueued.wait_for(lock, kUnplugGrace, [&] { return m_hostMovedOn || m_stop; });
  ssize_t ignored = write(m_unplugEvent, &kEventOne, sizeof kEventOne);
  (void)ignored;
}

}  // namespace mirel::gadget

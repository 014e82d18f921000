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

constexpr uint32_t kDescriptorFlags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                                      // The vendor requests go to the device, not the interface.
                                      FUNCTIONFS_ALL_CTRL_RECIP;
constexpr size_t kEventBatch = 4;
// The largest transfer read at once: a frame's length field is 16 bits.
constexpr size_t kTransferCapacity = 0x10000 + usb::kHighSpeedPacket;
constexpr auto kStopRetry = std::chrono::milliseconds(20);
constexpr auto kUnplugGrace = std::chrono::milliseconds(200);
constexpr uint64_t kEventOne = 1;

// What the function writes to ep0 first: the interface and its endpoints
// at full and at high speed.
struct Descriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fullSpeedCount;
  __le32 highSpeedCount;
  usb::FunctionDescriptors fullSpeed;
  usb::FunctionDescriptors highSpeed;
} __attribute__((packed));

// Then its strings: none, in no language.
struct Strings {
  usb_functionfs_strings_head header;
} __attribute__((packed));

constexpr uint32_t kDescriptorsPerSpeed = 1 + usb::kEndpointCount;
static_assert(sizeof(usb::FunctionDescriptors) == USB_DT_INTERFACE_SIZE + usb::kEndpointCount * USB_DT_ENDPOINT_SIZE,
              "FunctionFS takes the endpoints without the audio fields");

Descriptors MakeDescriptors() {
  Descriptors d{};
  d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.header.length = htole32(sizeof d);
  d.header.flags = htole32(kDescriptorFlags);
  d.fullSpeedCount = htole32(kDescriptorsPerSpeed);
  d.highSpeedCount = htole32(kDescriptorsPerSpeed);
  d.fullSpeed = usb::Function(usb::kFullSpeedPacket);
  d.highSpeed = usb::Function(usb::kHighSpeedPacket);
  return d;
}

Strings MakeStrings() {
  Strings s{};
  s.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.header.length = htole32(sizeof s);
  s.header.str_count = 0;
  s.header.lang_count = 0;
  return s;
}

// The events ep0 tells of, by what they mean to the caller; a setup
// request is answered instead.
struct EventRow {
  uint8_t type;
  FunctionEvent event;
  const char* name;
};
constexpr EventRow kEvents[] = {
    {FUNCTIONFS_BIND, FunctionEvent::Bound, "bound"},
    {FUNCTIONFS_UNBIND, FunctionEvent::Unbound, "unbound"},
    {FUNCTIONFS_ENABLE, FunctionEvent::Enabled, "configured by the host"},
    {FUNCTIONFS_DISABLE, FunctionEvent::Disabled, "deconfigured"},
    {FUNCTIONFS_SUSPEND, FunctionEvent::Suspended, "suspended"},
    {FUNCTIONFS_RESUME, FunctionEvent::Resumed, "resumed"},
};

const EventRow* RowOf(uint8_t type) {
  for (const EventRow& row : kEvents)
    if (row.type == type) return &row;
  return nullptr;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path);
  return fd;
}

bool WriteAll(int fd, const void* bytes, size_t size) {
  return write(fd, bytes, size) == static_cast<ssize_t>(size);
}
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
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
  for (const EventRow& row : kEvents)
    if (row.event == event) return row.name;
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
  const Descriptors descriptors = MakeDescriptors();
  if (!WriteAll(m_ep0, &descriptors, sizeof descriptors)) Fail("FunctionFS refused the descriptors");
  const Strings strings = MakeStrings();
  if (!WriteAll(m_ep0, &strings, sizeof strings)) Fail("FunctionFS refused the strings");
}

std::vector<FunctionEvent> FfsFunction::HandleControl() {
  std::vector<FunctionEvent> seen;
  usb_functionfs_event events[kEventBatch];
  const ssize_t n = read(m_ep0, events, sizeof events);
  if (n < 0) return seen;
  // A setup event is always the last of a batch: its data stage comes
  // before the next event.
  for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
    if (events[i].type == FUNCTIONFS_SETUP)
      AnswerSetup(reinterpret_cast<const uint8_t*>(&events[i].u.setup));
    else if (const EventRow* row = RowOf(events[i].type))
      seen.push_back(row->event);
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
  // The answer, or the stall, is only handed to the controller: a board
  // pulled out at once would take it away from the host with the cable.
  CheckUnplug(true);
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
      const size_t field = usb::FrameLength(buffer.data());
      if (field > have) want = RoundUp(field - have, packet);
    }
    want = std::min(want, buffer.size() - have);
    const ssize_t n = read(m_out, buffer.data() + have, want);
    if (n < 0) return 0;  // unbound, deconfigured or stopped: the transfer is lost
    have += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want || have == buffer.size()) return have;  // a short packet ends it
    if (have >= kFrameHeaderSize && usb::FrameLength(buffer.data()) == have) return have;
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

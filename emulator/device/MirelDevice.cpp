/*
 * Acts as the device behind a transport: HandleControlOut, HandleControlIn and HandleBulkOut take
 * what the host sends, and TakeReply hands back replies once their time has come. A bulk transfer
 * is numbered, checked, carried out by Dispatch, answered through BuildReply and Spoil, and
 * logged. Configuration, memory, reply queue, counters and log share m_mutex; the entry points
 * lock it, while helpers such as Dispatch, StoreInfo and Record count on the caller holding it. An
 * unplug is only flagged here, for the caller to find through UnplugDue and to end with Replugged.
 */
#include "device/MirelDevice.h"

#include "device/DeviceDescription.h"

#include <algorithm>

namespace mirel {
namespace {

constexpr size_t kShortReplySize = 2;
constexpr size_t kAddressSize = 4;         // LE32 before erase ends and program data
constexpr size_t kCodeOffset = 2;          // in the frame header
constexpr uint16_t kWrongLengthDelta = 1;  // added to the true length
constexpr uint16_t kSmallLengthDelta = 1;  // taken from the true length
constexpr size_t kPartialDivisor = 2;      // a partial transfer: half the bytes

using usb::ReadLe16;
using usb::ReadLe32;
using usb::WriteLe16;

LogEntry VendorEntry(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index) {
  LogEntry entry{};
  entry.kind = LogEntry::Kind::Vendor;
  entry.requestType = requestType;
  entry.request = request;
  entry.value = value;
  entry.index = index;
  return entry;
}

std::vector<uint8_t> BuildReply(uint16_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> reply(kFrameHeaderSize + payload.size());
  WriteLe16(&reply[usb::kFrameLengthOffset], static_cast<uint16_t>(reply.size()));
  WriteLe16(&reply[kCodeOffset], static_cast<uint16_t>(code | kReplyFlag));
  std::copy(payload.begin(), payload.end(), reply.begin() + kFrameHeaderSize);
  return reply;
}

// Needs a reply with a full header, as BuildReply makes it. For a true length of 196, WrongLength
// writes 197 and SmallLength 195 while the size stays as it is; Short keeps 2 bytes, the length
// field that still claims 196.
void Spoil(std::vector<uint8_t>& reply, ReplyFault fault) {
  switch (fault) {
    case ReplyFault::None:
    case ReplyFault::NoReply:  // handled by the caller
      break;
    case ReplyFault::Short:
      reply.resize(kShortReplySize);
      break;
    case ReplyFault::WrongLength:
      WriteLe16(&reply[usb::kFrameLengthOffset], static_cast<uint16_t>(reply.size() + kWrongLengthDelta));
      break;
    case ReplyFault::SmallLength:
      WriteLe16(&reply[usb::kFrameLengthOffset], static_cast<uint16_t>(reply.size() - kSmallLengthDelta));
      break;
    case ReplyFault::NoFlag:
      WriteLe16(&reply[kCodeOffset], static_cast<uint16_t>(ReadLe16(&reply[kCodeOffset]) & ~kReplyFlag));
      break;
    case ReplyFault::OtherCode: {
      // A real command's code, never the one asked for.
      const uint16_t asked = static_cast<uint16_t>(ReadLe16(&reply[kCodeOffset]) & ~kReplyFlag);
      const uint16_t other = asked == kCmdGetInfo ? kCmdSetInfo : kCmdGetInfo;
      WriteLe16(&reply[kCodeOffset], static_cast<uint16_t>(other | kReplyFlag));
      break;
    }
  }
}

}  // namespace

// Clearing the field first keeps the tail of a longer, earlier version from showing behind a
// shorter one. Text beyond kVersionMaxSize is cut, and a text that fills the field leaves no zero
// in it.
void DeviceConfig::SetVersion(const std::string& text) {
  auto field = info.begin() + kVersionOffset;
  std::fill(field, field + kVersionMaxSize, 0);
  std::copy_n(text.begin(), std::min(text.size(), kVersionMaxSize), field);
}

void DeviceConfig::SetEmpty() {
  info[kVersionOffset] = kEmptyMarker;
}

// Points into the caller's transfer buffer, so it is valid only during the HandleBulkOut call that
// made it.
struct MirelDevice::Decoded {
  uint16_t code;
  const uint8_t* payload;
  size_t payloadSize;
};

MirelDevice::MirelDevice(DeviceConfig config) : m_config(std::move(config)) {}

// Replaces the settings, including what SET_INFO has stored. Memory, log, counters and queued
// replies stay, so fault indexes in the new configuration still count from the device's first
// transfer or frame.
void MirelDevice::Configure(const DeviceConfig& config) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_config = config;
}

DeviceConfig MirelDevice::Config() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_config;
}

bool MirelDevice::HandleControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LogEntry entry = VendorEntry(requestType, request, value, index);
  const bool known = requestType == kRequestTypeVendorOut && request == kReqOpen;
  entry.refused = !known || m_config.refuseVendorRequest || m_config.unplugAtOpen;
  if (known && m_config.unplugAtOpen) m_unplugDue = true;
  Record(std::move(entry));
  return !m_log.back().refused;
}

std::optional<std::vector<uint8_t>> MirelDevice::HandleControlIn(uint8_t requestType, uint8_t request, uint16_t value,
                                                                 uint16_t index, uint16_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LogEntry entry = VendorEntry(requestType, request, value, index);
  entry.dataLength = length;
  entry.refused = !(requestType == kRequestTypeVendorIn && request == kReqPlatform);
  Record(std::move(entry));
  if (m_log.back().refused) return std::nullopt;
  std::vector<uint8_t> data(kReqPlatformLength);
  WriteLe16(data.data(), m_config.platform);
  // The host's length cuts the answer: 1 gives the low byte of the platform, 0 an empty answer,
  // which isn't the same as a refusal.
  data.resize(std::min<size_t>(data.size(), length));
  return data;
}

std::optional<size_t> MirelDevice::HandleBulkOut(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto arrived = std::chrono::steady_clock::now();
  auto writeFault = m_config.writeFaultByIndex.find(++m_outTransfers);
  const WriteFault write = writeFault != m_config.writeFaultByIndex.end() ? writeFault->second : WriteFault::None;
  // A stalled transfer has used up its transfer number but gets no frame number, log entry or
  // reply.
  if (write == WriteFault::Stall) return std::nullopt;
  const bool partial = write == WriteFault::Partial;
  // From here on only half the bytes count. An 8-byte frame is handled as 4 bytes with a length
  // field of 8, so it is logged as malformed, and it gets no reply.
  if (partial) length /= kPartialDivisor;
  const size_t index = ++m_frames;
  LogEntry entry{};
  entry.kind = LogEntry::Kind::Frame;
  entry.frameLength = length;
  if (length >= usb::kFrameLengthOffset + usb::kFrameLengthSize) entry.lengthField = usb::FrameLength(data);
  if (length >= kFrameHeaderSize) {
    entry.code = ReadLe16(data + kCodeOffset);
    entry.payload.assign(data + kFrameHeaderSize, data + length);
  }
  // The first test is needed for an empty transfer, where the unset field equals the length of 0.
  entry.malformed = length < kFrameHeaderSize || entry.lengthField != length;

  std::vector<uint8_t> replyPayload;
  if (!entry.malformed) {
    const Decoded frame{entry.code, data + kFrameHeaderSize, length - kFrameHeaderSize};
    Dispatch(frame, entry, replyPayload);
  }
  if (entry.malformed) replyPayload.clear();

  // A malformed frame is answered as well, with a bare header; its code is 0 when the frame was
  // too short to hold one.
  auto reply = BuildReply(entry.code, replyPayload);
  auto byIndex = m_config.faultByIndex.find(index);
  const ReplyFault fault = byIndex != m_config.faultByIndex.end() ? byIndex->second : FaultFor(entry.code);
  if (fault != ReplyFault::NoReply && !partial) {
    Spoil(reply, fault);
    m_replies.push_back({std::move(reply), arrived + LatencyFor(entry.code)});
  }
  CountForUnplug(entry.code, entry.malformed);
  Record(std::move(entry));
  return length;
}

// In the switch, return means that the command was carried out and break that its size was wrong,
// which leads, as an unknown code does, to the line marking the frame malformed. Sizes are checked
// before the payload is read.
void MirelDevice::Dispatch(const Decoded& frame, LogEntry& entry, std::vector<uint8_t>& replyPayload) {
  switch (frame.code) {
    case kCmdGetInfo:
      if (frame.payloadSize != 0) break;
      replyPayload = InfoPayload();
      return;
    case kCmdErase: {
      if (frame.payloadSize != kErasePayloadSize) break;
      const uint32_t start = ReadLe32(frame.payload);
      const uint32_t end = ReadLe32(frame.payload + kAddressSize);  // inclusive
      entry.address = start;
      // 0x1000 to 0x1FFF gives 0x1000 bytes; 0 to 0xFFFFFFFF wraps to 0, for which Erase gets
      // kSpaceSize instead.
      entry.length = end - start + 1;  // modulo 2^32; 0 is all of it
      m_memory.Erase(start, entry.length == 0 ? SparseMemory::kSpaceSize : entry.length);
      return;
    }
    case kCmdProgram:
      if (frame.payloadSize != kProgramPayloadSize) break;
      entry.address = ReadLe32(frame.payload);
      entry.length = kProgramDataSize;
      m_programmedWithoutErase += m_memory.Program(entry.address, frame.payload + kAddressSize, kProgramDataSize);
      return;
    case kCmdSetInfo:
      if (frame.payloadSize != kSetInfoPayloadSize) break;
      StoreInfo(frame.payload);
      return;
    default:
      break;
  }
  entry.malformed = true;
}

std::vector<uint8_t> MirelDevice::InfoPayload() const {
  // Built at no less than the full size so that the fixed offsets stay inside, then cut to the
  // configured size. A larger size leaves zeros at the end.
  std::vector<uint8_t> payload(std::max(kInfoPayloadSize, m_config.infoPayloadSize));
  std::copy(m_config.infoHead.begin(), m_config.infoHead.end(), payload.begin());
  WriteLe16(&payload[kInfoSerialOffset], m_config.serial);
  WriteLe16(&payload[kInfoPlatformOffset], m_config.platform);
  std::copy(m_config.info.begin(), m_config.info.end(), payload.begin() + kInfoBlockOffset);
  payload.resize(m_config.infoPayloadSize);
  return payload;
}

void MirelDevice::StoreInfo(const uint8_t* payload) {
  std::copy_n(payload, kInfoHeadSize, m_config.infoHead.begin());
  if (m_config.setInfoFault != SetInfoFault::KeepsSerial) m_config.serial = ReadLe16(payload + kInfoSerialOffset);
  // Comes after the regular store, so it holds whatever setInfoFault says. The platform sent is
  // ignored except under TakesPlatform.
  if (m_config.setInfoStoresSerial) m_config.serial = *m_config.setInfoStoresSerial;
  if (m_config.setInfoFault == SetInfoFault::TakesPlatform) m_config.platform = ReadLe16(payload + kInfoPlatformOffset);
}

std::chrono::milliseconds MirelDevice::LatencyFor(uint16_t code) const {
  auto it = m_config.latencyByCode.find(code);
  return it == m_config.latencyByCode.end() ? m_config.replyLatency : it->second;
}

ReplyFault MirelDevice::FaultFor(uint16_t code) const {
  auto it = m_config.faultByCode.find(code);
  return it == m_config.faultByCode.end() ? ReplyFault::None : it->second;
}

void MirelDevice::CountForUnplug(uint16_t code, bool malformed) {
  // m_frames already includes the current frame. Testing for equality rather than for at least
  // makes this fire once, so a device plugged in again isn't flagged at each later frame.
  if (m_config.unplugAfterCommand != 0 && m_frames == m_config.unplugAfterCommand) m_unplugDue = true;
  if (code == kCmdProgram && !malformed) {
    ++m_programBlocks;
    if (m_config.unplugAfterProgramBlock != 0 && m_programBlocks == m_config.unplugAfterProgramBlock)
      m_unplugDue = true;
  }
}

std::optional<std::vector<uint8_t>> MirelDevice::TakeReply() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the oldest reply is looked at: a quick one behind a slow one waits, which keeps replies
  // in the order of their frames. No result can mean none queued or not ready yet; HasReply tells
  // which.
  if (m_replies.empty() || m_replies.front().ready > std::chrono::steady_clock::now()) return std::nullopt;
  auto reply = std::move(m_replies.front().bytes);
  m_replies.pop_front();
  return reply;
}

bool MirelDevice::HasReply() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_replies.empty();
}

std::optional<std::chrono::steady_clock::time_point> MirelDevice::NextReplyReady() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_replies.empty()) return std::nullopt;
  return m_replies.front().ready;
}

WriteFault MirelDevice::NextWriteFault() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // HandleBulkOut increments before it looks up, so the coming transfer is one past the count.
  auto it = m_config.writeFaultByIndex.find(m_outTransfers + 1);
  return it == m_config.writeFaultByIndex.end() ? WriteFault::None : it->second;
}

bool MirelDevice::UnplugDue() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_unplugDue;
}

// Unread replies are lost with the connection. Memory, log and counters survive, so transfer and
// frame indexes go on from before.
void MirelDevice::Replugged() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_unplugDue = false;
  m_replies.clear();
}

size_t MirelDevice::FramesReceived() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames;
}

size_t MirelDevice::OutTransfers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outTransfers;
}

std::vector<LogEntry> MirelDevice::Log() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

void MirelDevice::SetLogObserver(std::function<void(const LogEntry&)> observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observer = std::move(observer);
}

// The observer runs with m_mutex held, so it mustn't call the device's locking methods: one thread
// can't lock a std::mutex twice.
void MirelDevice::Record(LogEntry entry) {
  m_log.push_back(std::move(entry));
  if (m_observer) m_observer(m_log.back());
}

void MirelDevice::ClearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.clear();
}

size_t MirelDevice::ProgrammedWithoutErase() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_programmedWithoutErase;
}

uint8_t MirelDevice::MemoryAt(uint32_t address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_memory.At(address);
}

std::vector<uint8_t> MirelDevice::ReadMemory(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<uint8_t> bytes(length);
  // The address wraps at 2^32, so a read across the top goes on at 0.
  for (size_t i = 0; i < length; ++i) bytes[i] = m_memory.At(address + static_cast<uint32_t>(i));
  return bytes;
}

void MirelDevice::LoadMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_memory.Program(address, bytes.data(), bytes.size());  // not counted
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> MirelDevice::WrittenRanges() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_memory.WrittenRanges();
}

}  // namespace mirel

// The emulated Mirel bootloader: a device model in plain C++.
//
// It knows nothing of USB transports or umockdev. An adapter feeds it the
// control requests and bulk frames that the host sends and hands back its
// replies. Every public member is thread-safe: the adapter calls in from
// its own thread while a test inspects the log and the memory.
#pragma once

#include "device/SparseMemory.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

// Wire values of the bootloader, as the device sees them.
constexpr uint8_t kReqOpen = 1;      // host-to-device vendor request
constexpr uint8_t kReqPlatform = 2;  // device-to-host: platform id
constexpr uint16_t kReqPlatformLength = 2;
constexpr uint8_t kRequestTypeVendorOut = 0x40;
constexpr uint8_t kRequestTypeVendorIn = 0xC0;
constexpr size_t kFrameHeaderSize = 4;   // length (LE16), code (LE16)
constexpr size_t kReplyCapacity = 516;   // the host's bulk IN buffer
constexpr uint16_t kReplyFlag = 0x4000;  // set in the code of every reply
constexpr uint16_t kCmdGetInfo = 2;
constexpr uint16_t kCmdErase = 4;
constexpr uint16_t kCmdProgram = 5;
constexpr uint16_t kCmdSetInfo = 6;
constexpr size_t kInfoPayloadSize = 192;  // default information payload
constexpr size_t kInfoBlockOffset = 64;   // information block within it
constexpr size_t kInfoBlockSize = 128;
constexpr size_t kProgramDataSize = 256;
constexpr size_t kErasePayloadSize = 8;                       // start, inclusive end (LE32)
constexpr size_t kProgramPayloadSize = 4 + kProgramDataSize;  // LE32 address first
constexpr size_t kSetInfoPayloadSize = 256;
constexpr size_t kSetInfoKeptSize = 18;  // bytes 0-15 + serial
constexpr size_t kInfoHeadSize = 16;     // bytes 0-15 of GET_INFO
constexpr size_t kInfoSerialOffset = 16;
constexpr size_t kInfoPlatformOffset = 18;
constexpr size_t kVersionOffset = 2;  // within the block
constexpr size_t kVersionMaxSize = 126;
constexpr uint8_t kEmptyMarker = 0xFF;    // block byte 2: no firmware
constexpr uint8_t kBlankHeadByte = 0xFF;  // bytes 0-15 before any set-info

// How a reply can be spoiled.
enum class ReplyFault {
  None,
  NoReply,      // nothing is sent back: the host's read times out
  Short,        // a 2-byte reply
  WrongLength,  // the length field is larger than the bytes sent
  SmallLength,  // the length field is smaller than the bytes sent
  NoFlag,       // the code lacks the reply flag
  OtherCode,    // another command's code, with the reply flag
};

// How a bulk OUT transfer can fail.
enum class WriteFault {
  None,
  Stall,    // the transfer fails: no byte arrives, nothing is answered
  Partial,  // only the first half of the bytes arrive; they are logged as
            // a (malformed) frame but not answered, as a device still
            // waiting for the rest would not answer
};

// One thing the device received, in arrival order.
struct LogEntry {
  enum class Kind { Vendor, Frame } kind;
  // Vendor requests.
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t dataLength = 0;  // wLength
  bool refused = false;     // the device stalled it
  // Frames: the decoded header and, where the command has them, address
  // and length (erase: start and inclusive end - start + 1 modulo 2^32;
  // program: address and 256). frameLength is the number of bytes received.
  uint16_t code = 0;
  uint16_t lengthField = 0;
  size_t frameLength = 0;
  uint32_t address = 0;
  uint32_t length = 0;
  std::vector<uint8_t> payload;  // the frame's payload as received
  // The frame was too short, its length field disagreed with its size, its
  // payload did not fit its code or the code is unknown. Such frames are
  // not acted on; the reply is the bare header (code | kReplyFlag).
  bool malformed = false;
};

// What the device does with a set-info command it has taken.
enum class SetInfoFault {
  None,           // stores the 16 bytes and the serial
  KeepsSerial,    // answers, stores the 16 bytes, keeps its old serial
  TakesPlatform,  // stores them, and its platform from payload bytes 18-19
};

// What the device is and how it misbehaves. Set before traffic starts or
// between exchanges.
struct DeviceConfig {
  uint16_t serial = 0x1234;
  uint16_t platform = 0x0102;
  // Bytes 0-15 of the information reply, which set-info writes.
  std::array<uint8_t, kInfoHeadSize> infoHead = BlankHead();
  std::array<uint8_t, kInfoBlockSize> info{};  // the 128-byte block
  size_t infoPayloadSize = kInfoPayloadSize;   // e.g. 191 or 300
  bool refuseVendorRequest = false;            // stall REQ_OPEN
  // Faults for every command with this code, and for the n-th frame
  // (counting from 1 over all frames received).
  std::map<uint16_t, ReplyFault> faultByCode;
  std::map<size_t, ReplyFault> faultByIndex;
  // Faults for the n-th bulk OUT transfer (counting from 1 over all of
  // them, a stalled one included).
  std::map<size_t, WriteFault> writeFaultByIndex;
  // Unplug once the n-th frame (or the n-th CMD_PROGRAM frame) has been
  // answered; 0 means never.
  size_t unplugAfterCommand = 0;
  size_t unplugAfterProgramBlock = 0;
  // Unplug at REQ_OPEN, as a board pulled out while it is being opened:
  // the request fails and the device goes.
  bool unplugAtOpen = false;
  // How long after its frame arrived each bulk reply becomes available:
  // the time a real device spends erasing or writing flash.
  std::chrono::milliseconds replyLatency{0};
  // The same for every reply to one command code, in its place.
  std::map<uint16_t, std::chrono::milliseconds> latencyByCode;
  SetInfoFault setInfoFault = SetInfoFault::None;
  // Set-info stores this serial in place of the one it carried (a board
  // that keeps a number other than the one it was given).
  std::optional<uint16_t> setInfoStoresSerial;

  static std::array<uint8_t, kInfoHeadSize> BlankHead() {
    std::array<uint8_t, kInfoHeadSize> head;
    head.fill(kBlankHeadByte);
    return head;
  }
  // Puts a version text at byte 2 of the block (NUL-padded, cut at 126).
  void SetVersion(const std::string& text);
  // Byte 2 of the block 0xFF: a device without firmware.
  void SetEmpty();
};

class MirelDevice {
 public:
  explicit MirelDevice(DeviceConfig config = {});

  // Changes the configuration (faults, identity) between exchanges.
  void Configure(const DeviceConfig& config);
  DeviceConfig Config() const;

  // A host-to-device vendor request. False: the device stalls it.
  bool HandleControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index);
  // A device-to-host vendor request asking for up to length bytes. Nothing:
  // the device stalls it.
  std::optional<std::vector<uint8_t>> HandleControlIn(uint8_t requestType, uint8_t request, uint16_t value,
                                                      uint16_t index, uint16_t length);

  // A frame written to the bulk OUT endpoint. The reply (if any) is queued
  // for the next bulk IN read, ready replyLatency from now. Returns the
  // bytes the device took (fewer for a partial transfer), or nothing when
  // the transfer stalls.
  std::optional<size_t> HandleBulkOut(const uint8_t* data, size_t length);

  // The next queued reply once it is ready, or nothing when the device has
  // none to give yet (the host's read then waits, at most until its
  // time-out).
  std::optional<std::vector<uint8_t>> TakeReply();
  // A reply is queued, ready or not.
  bool HasReply() const;
  // When the next queued reply is ready; nothing when none is queued.
  std::optional<std::chrono::steady_clock::time_point> NextReplyReady() const;
  // The fault the next bulk OUT transfer meets: a device that stalls it
  // must stall its endpoint before the transfer starts.
  WriteFault NextWriteFault() const;

  // True once an unplug fault has fired; the adapter then removes the
  // device.
  bool UnplugDue() const;
  // The adapter calls this when it plugs the device in (again): a fired
  // unplug fault is cleared, queued replies are dropped.
  void Replugged();
  // Frames received so far (the index that faultByIndex counts).
  size_t FramesReceived() const;
  // Bulk OUT transfers so far, stalled ones included (the index that
  // writeFaultByIndex counts).
  size_t OutTransfers() const;

  // What the device received, and how many bytes were programmed into a
  // location that had not been erased since it was last programmed (or
  // since power-up).
  std::vector<LogEntry> Log() const;
  void ClearLog();
  // Called with each entry as it is logged, on the thread that handles
  // the request and under the device's lock (so it must not call the
  // device): a live view for those who wait for traffic. Set it before
  // traffic starts.
  void SetLogObserver(std::function<void(const LogEntry&)> observer);
  size_t ProgrammedWithoutErase() const;

  // Device memory. Unwritten and erased bytes read 0xFF.
  uint8_t MemoryAt(uint32_t address) const;
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t length) const;
  // Writes bytes as if they had been programmed earlier (test set-up).
  void LoadMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  // Every written (non-erased) stretch, ascending: [address, bytes].
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> WrittenRanges() const;

 private:
  struct Decoded;
  void Dispatch(const Decoded& frame, LogEntry& entry, std::vector<uint8_t>& replyPayload);
  std::vector<uint8_t> InfoPayload() const;
  void StoreInfo(const uint8_t* payload);
  std::chrono::milliseconds LatencyFor(uint16_t code) const;
  ReplyFault FaultFor(uint16_t code) const;
  void CountForUnplug(uint16_t code, bool malformed);
  void Record(LogEntry entry);

  mutable std::mutex m_mutex;
  DeviceConfig m_config;
  SparseMemory m_memory;
  struct Reply {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point ready;
  };
  std::deque<Reply> m_replies;
  std::vector<LogEntry> m_log;
  std::function<void(const LogEntry&)> m_observer;
  size_t m_frames = 0;
  size_t m_outTransfers = 0;
  size_t m_programBlocks = 0;
  size_t m_programmedWithoutErase = 0;
  bool m_unplugDue = false;
};

}  // namespace mirel

// The device model on its own: what the device link tests cannot see
// from the host side (memory bookkeeping, fault selection, malformed
// frames).
#include "device/HostFrames.h"
#include "device/MirelDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

using mirel::DeviceConfig;
using mirel::MirelDevice;
using mirel::ReplyFault;
using mirel::host::Bytes;
using mirel::host::Frame;
using mirel::host::Get16;
using mirel::host::Put16;
using mirel::host::Put32;

// The end address is inclusive: one block at 0x1000 ends at 0x10FF. An end just below the start,
// as in 0x1000 and 0x0FFF, makes the length 0 modulo 2^32, which the tests expect to erase the
// whole address space.
Bytes EraseFrame(uint32_t start, uint32_t inclusiveEnd) {
  Bytes payload;
  Put32(payload, start);
  Put32(payload, inclusiveEnd);
  return Frame(mirel::kCmdErase, payload);
}

// The resize keeps the address already in the payload and appends kProgramDataSize copies of fill,
// so a test can tell from a single byte which frame wrote it.
Bytes ProgramFrame(uint32_t address, uint8_t fill) {
  Bytes payload;
  Put32(payload, address);
  payload.resize(payload.size() + mirel::kProgramDataSize, fill);
  return Frame(mirel::kCmdProgram, payload);
}

// Takes the reply at once, so it suits only a device without reply latency; with one, the reply is
// still pending and the result is empty. What HandleBulkOut returns is dropped, so the write fault
// test calls it directly.
std::optional<Bytes> Send(MirelDevice& device, const Bytes& frame) {
  device.HandleBulkOut(frame.data(), frame.size());
  return device.TakeReply();
}

TEST(EmulatorModel, EraseClearsExactlyTheRangeModulo4GiB) {
  struct Case {
    const char* name;
    uint32_t start, inclusiveEnd;
    // Addresses to read back afterwards. Each one also has to be in the LoadMemory list below, or
    // it would not start out as 0x00 and the check of kept bytes would mean nothing.
    std::vector<uint32_t> erased, kept;
  };
  const Case cases[] = {
      {"one block", 0x1000, 0x10FF, {0x1000, 0x10FF}, {0x0FFF, 0x1100, 0, 0xFFFFFFFF}},
      {"single byte", 0x1080, 0x1080, {0x1080}, {0x107F, 0x1081}},
      {"wraps past the top", 0xFFFFFF00, 0x000000FF, {0xFFFFFFFF, 0, 0xFF}, {0x100, 0x1000}},
      {"length 0 is everything", 0x1000, 0x0FFF, {0, 0x1000, 0x80000000, 0xFFFFFFFF}, {}},
      {"whole space from 0", 0, 0xFFFFFFFF, {0, 0x1000, 0xFFFFFFFF}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirelDevice device;
    // Zero is the marker for untouched memory, since an erased byte reads 0xFF.
    for (uint32_t at :
         {0u, 0xFFu, 0x100u, 0x0FFFu, 0x1000u, 0x107Fu, 0x1080u, 0x1081u, 0x10FFu, 0x1100u, 0x80000000u, 0xFFFFFFFFu})
      device.LoadMemory(at, {0x00});
    // Two cases erase all 4 GiB, so a model that walked over the bytes would go far past the 100
    // ms limit.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send(device, EraseFrame(c.start, c.inclusiveEnd)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100))
        << "erase must not touch every byte";
    for (uint32_t at : c.erased) EXPECT_EQ(device.MemoryAt(at), 0xFF) << std::hex << at;
    for (uint32_t at : c.kept) EXPECT_EQ(device.MemoryAt(at), 0x00) << std::hex << at;
    const auto log = device.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].address, c.start);
    // Unsigned arithmetic gives the length across the wrap: 0x000000FF - 0xFFFFFF00 + 1 is 0x200.
    // For the whole space it comes out as 0, and the log is expected to hold that 0 as it is.
    EXPECT_EQ(log[0].length, static_cast<uint32_t>(c.inclusiveEnd - c.start + 1));
  }
}

TEST(EmulatorModel, CountsBytesProgrammedWithoutAnEraseBefore) {
  MirelDevice device;
  size_t expected = 0;
  // notReady is how many bytes of this frame land on memory that was not erased since it was last
  // written. The device's counter is a running total that an erase does not lower, hence the sum
  // in expected. A failed ASSERT leaves only the lambda, so the later steps still run, but without
  // this step's share in expected.
  auto step = [&](const Bytes& frame, size_t notReady) {
    ASSERT_TRUE(Send(device, frame));
    expected += notReady;
    EXPECT_EQ(device.ProgrammedWithoutErase(), expected);
  };
  step(ProgramFrame(0x2000, 0x11), 256);  // never erased since power-up
  step(EraseFrame(0x2000, 0x20FF), 0);
  step(ProgramFrame(0x2000, 0x22), 0);    // freshly erased
  step(ProgramFrame(0x2000, 0x33), 256);  // programmed twice
  step(EraseFrame(0x2000, 0x207F), 0);    // first half only
  // 0x2000 to 0x207F was just erased, while 0x2080 to 0x20FF still holds 0x33, so half of the 256
  // bytes count.
  step(ProgramFrame(0x2000, 0x44), 128);
  step(EraseFrame(0x3000, 0x2FFF), 0);      // everything (length 0)
  // 128 bytes go to 0xFFFFFF80 and up, the other 128 to 0x00 to 0x7F. That is why 0x7F reads 0x55
  // below and 0x80 is still erased.
  step(ProgramFrame(0xFFFFFF80, 0x55), 0);  // wraps round to 0
  EXPECT_EQ(device.MemoryAt(0x2000), 0xFF);
  EXPECT_EQ(device.MemoryAt(0xFFFFFFFF), 0x55);
  EXPECT_EQ(device.MemoryAt(0x7F), 0x55);
  EXPECT_EQ(device.MemoryAt(0x80), 0xFF);

  // Preloaded bytes count as programmed, but loading itself is not counted.
  device.LoadMemory(0x5000, Bytes(16, 0));
  EXPECT_EQ(device.ProgrammedWithoutErase(), expected);
  // Only 16 of the 256 bytes were loaded. The other 240 are still clean from the erase of
  // everything above, so the total rises by 16.
  step(ProgramFrame(0x5000, 0x66), 16);
}

TEST(EmulatorModel, WrittenRangesJoinAcrossPagesAndSkipErasedHoles) {
  MirelDevice device;
  Bytes bytes(0x220);
  // The running pattern makes a piece that is shifted or joined in the wrong order differ from the
  // original.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  device.LoadMemory(0x0F0, bytes);  // 0x0F0 .. 0x30F, over three pages
  ASSERT_TRUE(Send(device, EraseFrame(0x200, 0x20F)));
  const auto ranges = device.WrittenRanges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 0x0F0u);
  // The first range ends where the erase began: 0x200 - 0x0F0 is 0x110 bytes. The second starts
  // after the hole, at offset 0x210 - 0x0F0, which is 0x120.
  EXPECT_EQ(ranges[0].second, Bytes(bytes.begin(), bytes.begin() + 0x110));
  EXPECT_EQ(ranges[1].first, 0x210u);
  EXPECT_EQ(ranges[1].second, Bytes(bytes.begin() + 0x120, bytes.end()));
}

// GET_INFO's payload, after checking the reply's header.
Bytes GetInfo(MirelDevice& device) {
  auto reply = Send(device, Frame(mirel::kCmdGetInfo));
  if (!reply || reply->size() < mirel::kFrameHeaderSize) {
    // ASSERT macros work only in functions that return void, so the failure is recorded and an
    // empty payload returned. Callers therefore assert the size before they index into it.
    ADD_FAILURE() << "no reply header";
    return {};
  }
  // The length field counts the whole reply, its own header included.
  EXPECT_EQ(Get16(*reply, 0), reply->size());
  EXPECT_EQ(Get16(*reply, 2), mirel::kCmdGetInfo | mirel::kReplyFlag);
  return Bytes(reply->begin() + mirel::kFrameHeaderSize, reply->end());
}

TEST(EmulatorModel, SetInfoReturnsInTheNextGetInfo) {
  using mirel::kInfoBlockOffset;
  using mirel::kInfoPlatformOffset;
  using mirel::kInfoSerialOffset;
  using mirel::kSetInfoKeptSize;
  // Serial, platform and version get values of their own, so that after SET_INFO it can be seen
  // which fields came from the payload and which still come from the configuration.
  DeviceConfig config;
  config.serial = 0x1111;
  config.platform = 0x0A0B;
  config.SetVersion("2.5");
  MirelDevice device(config);

  Bytes info = GetInfo(device);
  ASSERT_EQ(info.size(), mirel::kInfoPayloadSize);
  // Until a SET_INFO arrives, the head of the payload reads as 0xFF, like erased memory.
  EXPECT_EQ(Bytes(info.begin(), info.begin() + mirel::kInfoHeadSize), Bytes(mirel::kInfoHeadSize, 0xFF));
  EXPECT_EQ(Get16(info, kInfoSerialOffset), 0x1111);

  Bytes payload(mirel::kSetInfoPayloadSize);
  // A rising pattern from 0x80 differs from the 0xFF head, so the second GET_INFO proves that the
  // bytes were replaced, and in the right order.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x80 + i);
  auto reply = Send(device, Frame(mirel::kCmdSetInfo, payload));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Frame(mirel::kCmdSetInfo | mirel::kReplyFlag));

  info = GetInfo(device);
  ASSERT_EQ(info.size(), mirel::kInfoPayloadSize);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + kSetInfoKeptSize),
            Bytes(payload.begin(), payload.begin() + kSetInfoKeptSize));
  // The platform is not taken from SET_INFO: it keeps the configured value, the bytes between it
  // and the information block read as zero, and the version text is unchanged.
  EXPECT_EQ(Get16(info, kInfoPlatformOffset), 0x0A0B);
  const size_t reservedStart = kInfoPlatformOffset + 2;
  EXPECT_EQ(Bytes(info.begin() + reservedStart, info.begin() + kInfoBlockOffset),
            Bytes(kInfoBlockOffset - reservedStart, 0));
  EXPECT_STREQ(reinterpret_cast<const char*>(&info[kInfoBlockOffset + mirel::kVersionOffset]), "2.5");
  // The new serial is also written back into the device's own configuration, not just echoed in
  // the reply.
  EXPECT_EQ(device.Config().serial, Get16(payload, kInfoSerialOffset));
}

TEST(EmulatorModel, InformationPayloadIsCutOrPadded) {
  const size_t blockEnd = mirel::kInfoBlockOffset + mirel::kInfoBlockSize;
  for (size_t size : {size_t{191}, size_t{300}}) {
    SCOPED_TRACE(size);
    DeviceConfig config;
    // A non-zero fill, so that the block can be told from the zeros that pad a long payload.
    config.info.fill(0xAB);
    config.infoPayloadSize = size;
    MirelDevice device(config);
    const Bytes info = GetInfo(device);
    ASSERT_EQ(info.size(), size);
    // Where the block stops in this payload: at its own end, or at the payload's end if that comes
    // first. In the second case the padding check compares two empty ranges.
    const size_t end = std::min(size, blockEnd);
    EXPECT_EQ(Bytes(info.begin() + mirel::kInfoBlockOffset, info.begin() + end),
              Bytes(end - mirel::kInfoBlockOffset, 0xAB));
    EXPECT_EQ(Bytes(info.begin() + end, info.end()), Bytes(size - end, 0)) << "padding";
  }
}

TEST(EmulatorModel, FaultsSelectedByIndexWinOverFaultsByCode) {
  struct Case {
    ReplyFault fault;
    // The size of the reply as sent. It can differ from lengthField: the Short fault sends 2 bytes
    // whose length field still gives the full size.
    std::optional<size_t> size;  // nothing: no reply
    uint16_t lengthField, code;
  };
  const uint16_t flagged = mirel::kCmdGetInfo | mirel::kReplyFlag;
  const size_t full = 4 + mirel::kInfoPayloadSize;
  const Case cases[] = {
      {ReplyFault::None, full, uint16_t(full), flagged},
      {ReplyFault::NoReply, std::nullopt, 0, 0},
      {ReplyFault::Short, 2, uint16_t(full), 0},
      {ReplyFault::WrongLength, full, uint16_t(full + 1), flagged},
      {ReplyFault::SmallLength, full, uint16_t(full - 1), flagged},
      {ReplyFault::NoFlag, full, uint16_t(full), mirel::kCmdGetInfo},
      {ReplyFault::OtherCode, full, uint16_t(full), mirel::kCmdSetInfo | mirel::kReplyFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    DeviceConfig config;
    config.faultByCode[mirel::kCmdGetInfo] = ReplyFault::NoFlag;
    // Indexes count from 1, so this hits the second frame, while the first shows the fault by
    // code. An entry of None wins as well: the second reply is then a proper one although the
    // fault by code is still set.
    config.faultByIndex[2] = c.fault;
    MirelDevice device(config);
    auto first = Send(device, Frame(mirel::kCmdGetInfo));
    ASSERT_TRUE(first);
    EXPECT_EQ(Get16(*first, 2), mirel::kCmdGetInfo) << "by code";

    auto second = Send(device, Frame(mirel::kCmdGetInfo));
    ASSERT_EQ(second.has_value(), c.size.has_value());
    if (second) {
      ASSERT_EQ(second->size(), *c.size);
      EXPECT_EQ(Get16(*second, 0), c.lengthField);
      // The short reply has no code field, and reading at offset 2 would run past its end.
      if (second->size() >= 4) {
        EXPECT_EQ(Get16(*second, 2), c.code);
      }
    }
    // Nothing may stay queued, or the erase below would be given the reply of an earlier frame.
    EXPECT_FALSE(device.HasReply());

    // Other codes are untouched by the code fault.
    auto erase = Send(device, EraseFrame(0, 0xFF));
    ASSERT_TRUE(erase);
    EXPECT_EQ(Get16(*erase, 2), mirel::kCmdErase | mirel::kReplyFlag);
  }
}

// A stalled transfer never reaches the device; of a partial one the device
// keeps half, as a malformed frame that it does not answer. The transfers
// around them are untouched.
TEST(EmulatorModel, WriteFaultsSelectTheNthTransfer) {
  DeviceConfig config;
  // Transfers count from 1, so entries 2 and 3 strike when i is 1 and 2.
  config.writeFaultByIndex[2] = mirel::WriteFault::Stall;
  config.writeFaultByIndex[3] = mirel::WriteFault::Partial;
  MirelDevice device(config);
  const Bytes erase = EraseFrame(0, 0xFF);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The result is the number of bytes taken, or nothing for a stall. The erase frame has 12
    // bytes, so the partial transfer takes 6.
    const auto taken = device.HandleBulkOut(erase.data(), erase.size());
    if (i == 1) {
      EXPECT_FALSE(taken);
    } else {
      ASSERT_TRUE(taken);
      EXPECT_EQ(*taken, i == 2 ? erase.size() / 2 : erase.size());
    }
    const auto reply = device.TakeReply();
    EXPECT_EQ(reply.has_value(), i == 0 || i == 3);
  }
  EXPECT_EQ(device.OutTransfers(), 4u);
  // The stalled transfer counts as a transfer but not as a frame, and leaves no log entry. So
  // log[1] is the partial one, the third transfer.
  EXPECT_EQ(device.FramesReceived(), 3u);
  const auto log = device.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].malformed);
  EXPECT_EQ(log[1].frameLength, erase.size() / 2);
  EXPECT_TRUE(log[1].malformed);
  EXPECT_FALSE(log[2].malformed);
}

TEST(EmulatorModel, MalformedFramesGetABareReplyAndChangeNothing) {
  Bytes wrongField = ProgramFrame(0x100, 0);
  // Flipping a bit in the low byte of the length field makes it disagree with a frame that is
  // otherwise well formed.
  wrongField[0] ^= 1;
  Bytes longErase = EraseFrame(0, 0xFF);
  longErase.push_back(0);
  // The length field is corrected after the extra byte is added, so that the payload size is the
  // only thing wrong with the frame.
  longErase[0] = static_cast<uint8_t>(longErase.size());
  struct Case {
    const char* name;
    Bytes frame;
    uint16_t replyCode;
  };
  // The reply repeats the frame's code with the reply flag, even for the unknown 0x77. Two bytes
  // hold no code at all, so that reply carries the flag alone.
  const Case cases[] = {
      {"two bytes", {2, 0}, mirel::kReplyFlag},
      {"length field disagrees", wrongField, mirel::kCmdProgram | mirel::kReplyFlag},
      {"erase payload too long", longErase, mirel::kCmdErase | mirel::kReplyFlag},
      {"program without data", Frame(mirel::kCmdProgram, {0, 1, 0, 0}), mirel::kCmdProgram | mirel::kReplyFlag},
      {"short set-info", Frame(mirel::kCmdSetInfo, Bytes(18, 0)), mirel::kCmdSetInfo | mirel::kReplyFlag},
      {"get-info with payload", Frame(mirel::kCmdGetInfo, {0}), mirel::kCmdGetInfo | mirel::kReplyFlag},
      {"unknown code", Frame(0x77), 0x77 | mirel::kReplyFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirelDevice device;
    // Zeros, so that an erase carried out by mistake would show as 0xFF.
    device.LoadMemory(0, Bytes(0x200, 0));
    auto reply = Send(device, c.frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Frame(c.replyCode));
    EXPECT_EQ(device.ReadMemory(0, 0x200), Bytes(0x200, 0));
    EXPECT_EQ(device.Config().serial, DeviceConfig{}.serial);
    const auto log = device.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].malformed);
    EXPECT_EQ(log[0].frameLength, c.frame.size());
  }
}

TEST(EmulatorModel, UnplugFiresAfterTheCountedFrame) {
  struct Case {
    const char* name;
    // Limits that count from 1, where 0 sets no limit. In the second case the accepted blocks are
    // frames 3 and 4, so the unplug is due after frame 4; in the last, the first block (frame 3)
    // comes before the fourth command.
    size_t afterCommand, afterBlock;
    size_t framesBeforeDue;  // of the sequence below
  };
  // GET_INFO, bad PROGRAM, PROGRAM, PROGRAM, PROGRAM
  const Case cases[] = {
      {"third command", 3, 0, 3},
      {"second block (the bad one does not count)", 0, 2, 4},
      {"whichever comes first", 4, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig config;
    config.unplugAfterCommand = c.afterCommand;
    config.unplugAfterProgramBlock = c.afterBlock;
    MirelDevice device(config);
    const Bytes frames[] = {Frame(mirel::kCmdGetInfo), Frame(mirel::kCmdProgram, {1}), ProgramFrame(0, 1),
                            ProgramFrame(0x100, 1), ProgramFrame(0x200, 1)};
    size_t due = 0;
    for (const Bytes& frame : frames) {
      ASSERT_TRUE(Send(device, frame)) << "the last reply still goes out";
      // The device only reports that the unplug is due and goes on answering, so the loop can send
      // every frame and keep just the first moment.
      if (!due && device.UnplugDue()) due = device.FramesReceived();
    }
    EXPECT_EQ(due, c.framesBeforeDue);
    device.Replugged();
    EXPECT_FALSE(device.UnplugDue());
  }
}

TEST(EmulatorModel, RepliesAreReadyOnlyAfterTheLatencyAndInOrder) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const milliseconds latency(200);
  DeviceConfig config;
  config.replyLatency = latency;
  MirelDevice device(config);
  // Taken before the first frame is handed over, so the time measured below cannot come out
  // shorter than the latency.
  const auto sent = steady_clock::now();
  const Bytes info = Frame(mirel::kCmdGetInfo), erase = EraseFrame(0, 0xFF);
  device.HandleBulkOut(info.data(), info.size());
  device.HandleBulkOut(erase.data(), erase.size());
  // HasReply counts a reply that is still waiting out its latency; TakeReply hands it over only
  // once it is ready.
  EXPECT_TRUE(device.HasReply());
  EXPECT_FALSE(device.TakeReply()) << "ready before the latency";
  EXPECT_EQ(device.Log().size(), 2u) << "the frames are acted on at once";

  std::optional<Bytes> first;
  while (!(first = device.TakeReply())) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_GE(steady_clock::now() - sent, latency);
  EXPECT_EQ(Get16(*first, 2), mirel::kCmdGetInfo | mirel::kReplyFlag);
  std::optional<Bytes> second;
  while (!(second = device.TakeReply())) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(*second, Frame(mirel::kCmdErase | mirel::kReplyFlag));
  EXPECT_FALSE(device.HasReply());
}

TEST(EmulatorModel, VendorRequestsAreAnsweredAndLogged) {
  DeviceConfig config;
  config.platform = 0xBEEF;
  MirelDevice device(config);
  EXPECT_TRUE(device.HandleControlOut(mirel::kRequestTypeVendorOut, mirel::kReqOpen, 0, 0));
  EXPECT_FALSE(device.HandleControlOut(mirel::kRequestTypeVendorOut, 9, 0, 0));
  // The platform goes out low byte first: 0xBEEF becomes EF BE.
  EXPECT_EQ(device.HandleControlIn(mirel::kRequestTypeVendorIn, mirel::kReqPlatform, 0, 0, 2), Bytes({0xEF, 0xBE}));
  EXPECT_FALSE(device.HandleControlIn(mirel::kRequestTypeVendorIn, 9, 0, 0, 2));
  config.refuseVendorRequest = true;
  // Configure changes the running device but keeps its log: the four earlier requests are still
  // among the five entries checked below.
  device.Configure(config);
  EXPECT_FALSE(device.HandleControlOut(mirel::kRequestTypeVendorOut, mirel::kReqOpen, 5, 6));

  const auto log = device.Log();
  ASSERT_EQ(log.size(), 5u);
  // In call order: open, unknown request 9 out, platform, unknown request 9 in, and the open that
  // the new configuration refuses.
  const bool refused[] = {false, true, false, true, true};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kind, mirel::LogEntry::Kind::Vendor);
    EXPECT_EQ(log[i].refused, refused[i]) << i;
  }
  EXPECT_EQ(log[4].value, 5);
  EXPECT_EQ(log[4].index, 6);
  EXPECT_EQ(log[2].dataLength, 2);
}

}  // namespace

// The bootloader protocol against the emulated device: what the host
// returns, and what the device received and holds.
#include "device_fixture.h"
#include "kpUsbUpdateDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using mirel::ReplyFault;
using Dev = kpUsbUpdateDevice;

using ProtocolTest = EmulatedDevice;

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  // Starts at the highest byte and shifts down to the lowest: bytes 00 40 00 00 give 0, 0, 0x40
  // and then 0x4000. A payload with fewer than offset + 4 bytes makes at() throw, which fails the
  // test instead of reading past the end.
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(offset + i);
  return v;
}

TEST_F(ProtocolTest, OpenKeepsTheDevicesValues) {
  mirel::DeviceConfig config = StandardDevice();
  // 65535 is the largest 16-bit serial and would come back as -1 if it were sign-extended. The two
  // bytes of 0xBEEF differ, so a swapped byte order would show as well.
  config.serial = 65535;
  config.platform = 0xBEEF;
  // Each byte gets its own value, so a copy that is shifted or cut short cannot compare equal.
  for (size_t i = 0; i < config.infoHead.size(); ++i) config.infoHead[i] = uint8_t(0x30 + i);
  Attach(config);
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  EXPECT_TRUE(link.IsOpen());
  EXPECT_EQ(link.GetSerial(), 65535);
  EXPECT_EQ(std::vector<uint8_t>(link.GetInfoHead(), link.GetInfoHead() + Dev::SET_INFO_CALLER_BYTES),
            std::vector<uint8_t>(config.infoHead.begin(), config.infoHead.end()));
  EXPECT_EQ(link.GetPlatform(), 0xBEEF);
  EXPECT_EQ(std::memcmp(link.GetFirst128(), config.info.data(), Dev::INFO_BLOCK_SIZE), 0);
  // The version text starts at byte 2 of the information block and ends in a zero byte, which this
  // comparison relies on.
  EXPECT_STREQ(reinterpret_cast<const char*>(link.GetFirst128()) + 2, "1.4.2 (build 77)");

  // The opening sequence: REQ_OPEN, then one 4-byte information frame.
  const auto log = Device().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, mirel::LogEntry::Kind::Vendor);
  EXPECT_EQ(log[0].requestType, 0x40);
  EXPECT_EQ(log[0].request, Dev::REQ_OPEN);
  EXPECT_EQ(log[0].value, 0);
  EXPECT_EQ(log[1].code, Dev::CMD_GET_INFO);
  EXPECT_EQ(log[1].frameLength, 4u);
  // The length field counts the whole frame with its header, so a command without payload carries
  // 4 and not 0.
  EXPECT_EQ(log[1].lengthField, 4);
}

TEST_F(ProtocolTest, AnInformationPayloadLongerThanNeededIsCut) {
  mirel::DeviceConfig config = StandardDevice();
  // The usual payload is 192 bytes. Open must accept the longer one and take its values from the
  // front, ignoring the rest.
  config.infoPayloadSize = 300;
  Attach(config);
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  EXPECT_EQ(link.GetSerial(), 4711);
  EXPECT_EQ(std::memcmp(link.GetFirst128(), config.info.data(), Dev::INFO_BLOCK_SIZE), 0);
}

// The kept values of a link that has not opened yet: all zero.
void ExpectNoKeptValues(const Dev& link) {
  // The getters return usable pointers before any Open, so the blocks can be compared at full size
  // with vectors of zeros.
  EXPECT_EQ(link.GetSerial(), 0);
  EXPECT_EQ(link.GetPlatform(), 0);
  EXPECT_EQ(std::vector<unsigned char>(link.GetFirst128(), link.GetFirst128() + Dev::INFO_BLOCK_SIZE),
            std::vector<unsigned char>(Dev::INFO_BLOCK_SIZE, 0));
  EXPECT_EQ(std::vector<unsigned char>(link.GetInfoHead(), link.GetInfoHead() + Dev::SET_INFO_CALLER_BYTES),
            std::vector<unsigned char>(Dev::SET_INFO_CALLER_BYTES, 0));
}

// Each way in which Open fails: false, closed, the values zero before the
// first good connection and those of the last good one after it, and the
// reason remembered.
TEST_F(ProtocolTest, AFailedOpenLeavesTheConnectionClosedAndTheValuesAsTheyWere) {
  using Failure = kpUsbDevice::Failure;
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer. Each one changes either the device or the bed.
    void (*spoil)(mirel::DeviceConfig&, mirel::TestbedOptions&);
    Failure failure;
  };
  const Case cases[] = {
      {"no device", [](mirel::DeviceConfig&, mirel::TestbedOptions& o) { o.devices = 0; }, Failure::NoDevice},
      {"no configuration", [](mirel::DeviceConfig&, mirel::TestbedOptions& o) { o.noConfiguration = true; },
       Failure::NoConfiguration},
      {"interface busy", [](mirel::DeviceConfig&, mirel::TestbedOptions& o) { o.interfaceBusy = true; }, Failure::Busy},
      {"vendor request refused", [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.refuseVendorRequest = true; },
       Failure::NoReply},
      {"191-byte information", [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.infoPayloadSize = 191; },
       Failure::NoReply},
      {"short reply", [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.faultByCode[2] = ReplyFault::Short; },
       Failure::NoReply},
      {"wrong length",
       [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.faultByCode[2] = ReplyFault::WrongLength; },
       Failure::NoReply},
      {"no reply flag", [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.faultByCode[2] = ReplyFault::NoFlag; },
       Failure::NoReply},
      {"length field too small",
       [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.faultByCode[2] = ReplyFault::SmallLength; },
       Failure::NoReply},
      {"another command's reply",
       [](mirel::DeviceConfig& c, mirel::TestbedOptions&) { c.faultByCode[2] = ReplyFault::OtherCode; },
       Failure::NoReply},
  };
  // Each case runs twice with the same link: first when it has never opened, then after one good
  // connection. The two passes tell values left at zero from values left as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirel::DeviceConfig config = StandardDevice();
    // These values differ from the standard device's, such as serial 1 against 4711, so anything
    // taken over from the device that fails would show in the checks below.
    config.serial = 1;
    config.platform = 2;
    config.infoHead.fill(0x77);
    config.SetEmpty();
    mirel::TestbedOptions options;
    c.spoil(config, options);
    Dev link;
    ExpectNoKeptValues(link);
    Attach(config, options);
    EXPECT_FALSE(link.Open(kMirelVendorId, kMirelProductId, 0));
    EXPECT_EQ(link.LastFailure(), c.failure);
    ExpectNoKeptValues(link);

    mirel::DeviceConfig good = StandardDevice();
    for (size_t i = 0; i < good.infoHead.size(); ++i) good.infoHead[i] = uint8_t(i + 1);
    Attach(good);
    ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
    // Closed before the device is replaced. The values checked further down must therefore survive
    // both this Close and the failed Open.
    link.Close();
    Attach(config, options);
    EXPECT_FALSE(link.Open(kMirelVendorId, kMirelProductId, 0));
    EXPECT_EQ(link.LastFailure(), c.failure);
    EXPECT_FALSE(link.IsOpen());
    // In the NoReply cases the device was found before Open failed, so this shows that Open closes
    // the transport again on its way out.
    EXPECT_FALSE(link.Command(Dev::REQ_OPEN, 0, Dev::TIMEOUT_MS)) << "closed";
    EXPECT_EQ(link.GetSerial(), 4711);
    EXPECT_EQ(link.GetPlatform(), 0x0102);
    // Byte 2 is the first character of the version text, '1' on the standard device.
    EXPECT_NE(link.GetFirst128()[2], 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(link.GetInfoHead(), link.GetInfoHead() + Dev::SET_INFO_CALLER_BYTES),
              std::vector<uint8_t>(good.infoHead.begin(), good.infoHead.end()));
  }
}

TEST_F(ProtocolTest, SendCommandChecksEveryReply) {
  struct Case {
    ReplyFault fault;
    int result;
  };
  const Case cases[] = {
      {ReplyFault::None, 0},  // a 4-byte reply: no payload, success
      {ReplyFault::Short, Dev::ERR_SHORT_REPLY},
      {ReplyFault::WrongLength, Dev::ERR_REPLY_LENGTH},
      {ReplyFault::SmallLength, Dev::ERR_REPLY_LENGTH},
      {ReplyFault::NoFlag, Dev::ERR_REPLY_CODE},
      {ReplyFault::OtherCode, Dev::ERR_REPLY_CODE},
  };
  Attach();
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    mirel::DeviceConfig config = StandardDevice();
    config.faultByCode[Dev::CMD_SET_INFO] = c.fault;
    // The fault is switched on the running device, so one connection serves all the cases. It also
    // means that a bad reply in one case must not disturb the next.
    Device().Configure(config);
    // The log grows from case to case, so the frames are counted relative to this point.
    const size_t frames = Frames().size();
    EXPECT_EQ(link.SetInfo(1, nullptr), c.result);
    EXPECT_TRUE(link.IsOpen()) << "a failed command leaves the connection to the caller";
    // Exactly one more frame: a command whose reply is bad is not sent again.
    ASSERT_EQ(Frames().size(), frames + 1);
    EXPECT_EQ(Frames().back().code, Dev::CMD_SET_INFO);
    // The device got the command whole; the fault lies only in what it sent back.
    EXPECT_FALSE(Frames().back().malformed);
  }
}

// A write that fails, or that the device takes only in part, is ERR_WRITE
// with no read after it; the next command gets its own reply.
TEST_F(ProtocolTest, AFailedOrPartialWriteIsAWriteError) {
  struct Case {
    const char* name;
    mirel::WriteFault fault;
    size_t framesSeen;  // what reached the device of the failed frame
  };
  const Case cases[] = {
      {"stall", mirel::WriteFault::Stall, 0},
      {"partial", mirel::WriteFault::Partial, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach();
    Dev link;
    ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
    mirel::DeviceConfig config = StandardDevice();
    // Transfers are numbered from 1, and opening the link has already used some. The next one is
    // the count so far plus one: after 1 transfer the fault is set for number 2. Reading the count
    // before Open would hit the wrong frame.
    config.writeFaultByIndex[Device().OutTransfers() + 1] = c.fault;
    Device().Configure(config);
    const size_t frames = Frames().size();
    EXPECT_EQ(link.SetInfo(7, nullptr), Dev::ERR_WRITE);
    ASSERT_EQ(Frames().size(), frames + c.framesSeen);
    if (c.framesSeen) {
      // A set-info frame is 4 bytes of header and 256 of payload, so half of it is 130 bytes.
      EXPECT_EQ(Frames().back().frameLength, size_t(Dev::HEADER_SIZE + Dev::SET_INFO_PAYLOAD) / 2);
      EXPECT_TRUE(Frames().back().malformed) << "a part of a frame is not acted on";
    }
    // A set-info reply still waiting in the pipe would be read here and returned as
    // ERR_REPLY_CODE.
    EXPECT_EQ(link.Erase(0x4000, 16), 0) << "no reply was left for the next command";
    EXPECT_EQ(Frames().back().code, Dev::CMD_ERASE);
    // GetSerial returns what the last Open read, so only a new connection can show what the device
    // holds now.
    link.Close();
    ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
    EXPECT_EQ(link.GetSerial(), 4711) << "the failed SetInfo changed nothing";
  }
}

TEST_F(ProtocolTest, SendCommandReportsThePayloadLengthAndCapsTheCopy) {
  Attach();
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  // The result counts the payload without the header: 192 of the 196 bytes that arrive.
  EXPECT_EQ(link.SendCommand(Dev::CMD_GET_INFO, 0, nullptr, nullptr, 0), 192) << "no buffer: the full length";
  unsigned char reply[20];
  // The fill value marks bytes that were not written, so a copy running past the capacity of 18
  // would show in reply[18].
  std::memset(reply, 0xAA, sizeof reply);
  EXPECT_EQ(link.SendCommand(Dev::CMD_GET_INFO, 0, nullptr, reply, 18), 18);
  // The serial follows the 16 head bytes, low byte first: 4711 is 0x1267, so 0x67 is at 16 and
  // 0x12 at 17. A capacity of 18 just includes it.
  EXPECT_EQ(reply[16] | reply[17] << 8, 4711);
  EXPECT_EQ(reply[18], 0xAA) << "nothing past the capacity";

  // The array really has the size passed below, so the refusal is tested without handing over a
  // length that its memory does not cover.
  const unsigned char big[Dev::MAX_PAYLOAD + 1] = {};
  const size_t before = Frames().size();
  EXPECT_EQ(link.SendCommand(Dev::CMD_SET_INFO, Dev::MAX_PAYLOAD + 1, big, nullptr, 0), Dev::ERR_WRITE);
  EXPECT_EQ(Frames().size(), before) << "an oversized payload is not sent";
}

TEST_F(ProtocolTest, ASilentDeviceTimesOutAsAShortReply) {
  mirel::DeviceConfig config = StandardDevice();
  // Only erase goes unanswered. The information command must still work, or Open would fail before
  // the test begins.
  config.faultByCode[Dev::CMD_ERASE] = ReplyFault::NoReply;
  Attach(config);
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  int result = 0;
  const long long ms = ElapsedMs([&] { result = link.Erase(0x4000, 16); });
  // A read that times out with nothing received counts as a reply shorter than its header, so
  // there is no separate time-out code to expect.
  EXPECT_EQ(result, Dev::ERR_SHORT_REPLY);
  EXPECT_GE(ms, 900) << "the read waits for its time-out";
  EXPECT_LT(ms, 5000);
  // The device is still usable afterwards.
  EXPECT_EQ(link.Program(0x4000, reinterpret_cast<const unsigned char*>("ab"), 2), 0);
}

TEST_F(ProtocolTest, EraseSendsTheInclusiveEndAndTheDeviceErasesIt) {
  Attach();
  // The range is one byte longer than the first erase on each side, 0x3FFF to 0x5000. It is filled
  // with zeros because erased memory reads as 0xFF.
  Device().LoadMemory(0x3FFF, std::vector<uint8_t>(0x1002, 0x00));
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  // The end sent is start + length - 1, here 0x4000 + 0x1000 - 1 = 0x4FFF.
  ASSERT_EQ(link.Erase(0x4000, 0x1000), 0);
  ASSERT_EQ(link.Erase(0, 0), 0) << "length 0 wraps to the highest address";
  // The 32-bit sum wraps: 0xFFFFFF00 + 0x200 - 1 gives 0x000000FF, an end below the start. It is
  // sent as it is, and the emulated device answers with success.
  ASSERT_EQ(link.Erase(0xFFFFFF00, 0x200), 0);

  const auto frames = Frames();
  // The information frame sent by Open comes first, then the three erases, which is why the loop
  // below reads frames[i + 1].
  ASSERT_EQ(frames.size(), 4u);
  struct Expect {
    uint32_t start, end;
  };
  const Expect expect[] = {{0x4000, 0x4FFF}, {0, 0xFFFFFFFF}, {0xFFFFFF00, 0x000000FF}};
  for (int i = 0; i < 3; ++i) {
    const auto& f = frames[i + 1];
    EXPECT_EQ(f.code, Dev::CMD_ERASE);
    // 4 bytes of header and two 4-byte addresses.
    EXPECT_EQ(f.frameLength, 12u);
    EXPECT_EQ(Le32(f.payload, 0), expect[i].start);
    EXPECT_EQ(Le32(f.payload, 4), expect[i].end);
  }
  // 0x3FFF and 0x5000 lay outside the first range; the second erased all.
  EXPECT_EQ(Device().ReadMemory(0x3FFF, 0x1002), std::vector<uint8_t>(0x1002, 0xFF));
}

TEST_F(ProtocolTest, ProgramSendsA264ByteFramePaddedWith0xFF) {
  Attach();
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  // One erase covers both blocks programmed below, so the count of bytes programmed without an
  // erase must stay at 0.
  ASSERT_EQ(link.Erase(0x8000, 512), 0);
  std::vector<unsigned char> block(256);
  for (int i = 0; i < 256; ++i) block[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(link.Program(0x8000, block.data(), 256), 0);
  ASSERT_EQ(link.Program(0x8100, block.data(), 100), 0);
  EXPECT_EQ(link.Program(0x8200, block.data(), 257), Dev::ERR_WRITE) << "more than a block is refused";

  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 4u) << "the refused block was not sent";
  // Frames 0 and 1 are the information and erase commands. Both program frames have the full size,
  // although the second block holds only 100 bytes.
  for (int i : {2, 3}) {
    EXPECT_EQ(frames[i].code, Dev::CMD_PROGRAM);
    // 4 bytes of header, 4 of address and 256 of data.
    EXPECT_EQ(frames[i].frameLength, 264u);
    EXPECT_EQ(frames[i].lengthField, 264);
  }
  EXPECT_EQ(Le32(frames[3].payload, 0), 0x8100u);
  // The payload starts with the 4-byte address, so the padding begins at 4 + 100 = 104 and runs
  // for 256 - 100 = 156 bytes.
  EXPECT_EQ(std::vector<uint8_t>(frames[3].payload.begin() + 104, frames[3].payload.end()),
            std::vector<uint8_t>(156, 0xFF));

  std::vector<uint8_t> expected(block.begin(), block.end());
  expected.insert(expected.end(), block.begin(), block.begin() + 100);
  // resize fills only the elements it adds, here the last 156, so the 356 bytes copied before it
  // stay.
  expected.resize(512, 0xFF);
  EXPECT_EQ(Device().ReadMemory(0x8000, 512), expected);
  EXPECT_EQ(Device().ProgrammedWithoutErase(), 0u);
}

TEST_F(ProtocolTest, SetInfoStoresTheSerialBehindTheCallersBytes) {
  Attach();
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  const unsigned char mine[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(link.SetInfo(0xA1B2, mine), 0);
  // Without a caller's block the first 16 bytes go out as 0xFF. They are not left out, and the
  // device's old ones are not kept, so a caller who wants to keep them must pass them in again.
  ASSERT_EQ(link.SetInfo(7, nullptr), 0);

  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The payload is 256 bytes: the caller's 16, the serial at 16 and 17 with its low byte first,
  // and 0xFF for the rest.
  std::vector<uint8_t> expected(256, 0xFF);
  std::copy(mine, mine + 16, expected.begin());
  expected[16] = 0xB2;
  expected[17] = 0xA1;
  EXPECT_EQ(frames[1].payload, expected);
  EXPECT_EQ(frames[1].frameLength, 260u);
  std::fill(expected.begin(), expected.begin() + 16, 0xFF);
  expected[16] = 7;
  expected[17] = 0;
  EXPECT_EQ(frames[2].payload, expected);

  // The getters still hold what the first Open read; SetInfo's effect on the device is seen only
  // after connecting again.
  link.Close();
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  EXPECT_EQ(link.GetSerial(), 7) << "the device kept it";
  EXPECT_EQ(std::vector<uint8_t>(link.GetInfoHead(), link.GetInfoHead() + Dev::SET_INFO_CALLER_BYTES),
            std::vector<uint8_t>(Dev::SET_INFO_CALLER_BYTES, 0xFF))
      << "and the bytes of the last set-info";
}

TEST_F(ProtocolTest, AnUnplugMidRunFailsTheNextCommandPromptly) {
  mirel::DeviceConfig config = StandardDevice();
  // The device leaves the bus after the third program block, so the three in the loop succeed and
  // the fourth is the first to fail.
  config.unplugAfterProgramBlock = 3;
  Attach(config);
  Dev link;
  ASSERT_TRUE(link.Open(kMirelVendorId, kMirelProductId, 0));
  const std::vector<unsigned char> block(256, 0x42);
  ASSERT_EQ(link.Erase(0, 4096), 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(link.Program(i * 256, block.data(), 256), 0) << "block " << i;

  int result = 0;
  const long long ms = ElapsedMs([&] { result = link.Program(3 * 256, block.data(), 256); });
  // Any negative code will do: which error a vanished device causes is left open, only that it is
  // one and comes quickly.
  EXPECT_LT(result, 0);
  EXPECT_LT(ms, 900) << "no time-out is waited for on a gone device";
  EXPECT_LT(link.Program(4 * 256, block.data(), 256), 0);
  link.Close();
  link.Close();
  EXPECT_FALSE(link.Open(kMirelVendorId, kMirelProductId, 0));
  // The three blocks cover 3 * 256 = 768 bytes. The model outlives the unplug, so its memory and
  // log can still be read.
  EXPECT_EQ(Device().ReadMemory(0, 768), std::vector<uint8_t>(768, 0x42)) << "what was written stays";
  // One information frame, one erase and three program blocks.
  EXPECT_EQ(Frames().size(), 5u) << "nothing after the unplug reached the device";
}

}  // namespace

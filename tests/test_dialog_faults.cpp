// Every device fault in every phase of a run: the user's box, nothing sent
// after the failure, the connection closed, and the next run succeeding.
#include "dialog_fixture.h"

#include <wx/button.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using mirel::LogEntry;
using mirel::ReplyFault;

constexpr uint32_t kBlock = 256;
// Five blocks, the last one partial: first, middle and last are distinct.
constexpr size_t kBlocks = 5;
constexpr size_t kImageSize = (kBlocks - 1) * kBlock + 100;
constexpr size_t kMiddleBlock = 3;
// Frames of a run: the information command, the erase, then one per block.
constexpr size_t kInfoFrame = 1;
constexpr size_t kEraseFrame = 2;
constexpr size_t kFirstBlockFrame = 3;
// Idle rounds in which a stopped run must stay quiet.
constexpr int kQuietRounds = 5;
// Where each row's second run puts its image, so that no row's bytes can
// pass for another's.
constexpr uint32_t kRecoveryBase = 0x100000;
constexpr uint32_t kRecoveryStride = 0x1000;
constexpr size_t kRecoverySize = kBlock + 7;

enum class Fault { NoReply, Short, WrongLength, NoFlag, Unplug, RefusedOpen };
enum class Phase { Open, Erase, FirstBlock, MiddleBlock, LastBlock };

struct Cell {
  Fault fault;
  Phase phase;
};

// Each fault: the test's name for it, and how a failure names it.
struct FaultCase {
  Fault fault;
  const char* id;
  const char* name;
};
const FaultCase kFaults[] = {
    {Fault::NoReply, "NoReply", "no reply"},
    {Fault::Short, "Short", "short reply"},
    {Fault::WrongLength, "WrongLength", "wrong length field"},
    {Fault::NoFlag, "NoFlag", "no reply flag"},
    {Fault::Unplug, "Unplug", "unplug"},
    {Fault::RefusedOpen, "RefusedOpen", "refused vendor request"},
};

const char* Name(Phase p) {
  switch (p) {
    case Phase::Open:
      return "Open";
    case Phase::Erase:
      return "Erase";
    case Phase::FirstBlock:
      return "first block";
    case Phase::MiddleBlock:
      return "middle block";
    case Phase::LastBlock:
      return "last block";
  }
  return "";
}

// The frame of a run that the fault hits (counted from 1).
size_t FrameOf(Phase p) {
  switch (p) {
    case Phase::Open:
      return kInfoFrame;
    case Phase::Erase:
      return kEraseFrame;
    case Phase::FirstBlock:
      return kFirstBlockFrame;
    case Phase::MiddleBlock:
      return kFirstBlockFrame + kMiddleBlock - 1;
    case Phase::LastBlock:
      return kFirstBlockFrame + kBlocks - 1;
  }
  return 0;
}

uint16_t CodeOf(Phase p) {
  switch (p) {
    case Phase::Open:
      return mirel::kCmdGetInfo;
    case Phase::Erase:
      return mirel::kCmdErase;
    default:
      return mirel::kCmdProgram;
  }
}

// What the user is told.
wxString BoxOf(Phase p) {
  switch (p) {
    case Phase::Open:
      return "Unable to find device";
    case Phase::Erase:
      return "Device Erase Failed";
    default:
      return "Programming Error";
  }
}

// How a test's fault is printed (gtest finds this by the type's namespace).
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

// The phases a fault is tried in: every phase for a fault of a frame; the
// vendor request is made at Open only. An unplug leaves the device gone
// before the frame's reply.
std::vector<Phase> PhasesOf(Fault f) {
  if (f == Fault::RefusedOpen) return {Phase::Open};
  return {Phase::Open, Phase::Erase, Phase::FirstBlock, Phase::MiddleBlock, Phase::LastBlock};
}

// The device's configuration that makes `cell` happen at frame `at` of the
// model's life.
mirel::DeviceConfig Spoiled(const Cell& cell, size_t at) {
  mirel::DeviceConfig config = StandardDevice();
  switch (cell.fault) {
    case Fault::NoReply:
      config.faultByIndex[at] = ReplyFault::NoReply;
      break;
    case Fault::Short:
      config.faultByIndex[at] = ReplyFault::Short;
      break;
    case Fault::WrongLength:
      config.faultByIndex[at] = ReplyFault::WrongLength;
      break;
    case Fault::NoFlag:
      config.faultByIndex[at] = ReplyFault::NoFlag;
      break;
    case Fault::Unplug:
      config.faultByIndex[at] = ReplyFault::NoReply;
      config.unplugAfterCommand = at;
      break;
    case Fault::RefusedOpen:
      config.refuseVendorRequest = true;
      break;
  }
  return config;
}

// One test per fault, each with its own device and watchdog: a fault whose
// reply never comes costs a transfer's time-out in every phase.
class FaultMatrixTest : public DialogTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatrixTest, InEachPhaseEndsTheRunAndTheNextRunSucceeds) {
  Attach();
  const std::string image = WriteFile("image.dfu", MakeImage(kImageSize));
  const FaultCase& fault = GetParam();
  const std::vector<Phase> phases = PhasesOf(fault.fault);
  for (size_t row = 0; row < phases.size(); ++row) {
    const Cell cell{fault.fault, phases[row]};
    SCOPED_TRACE(std::string(fault.name) + " at " + Name(cell.phase));
    // The model counts frames over its whole life.
    Attach(Spoiled(cell, Device().FramesReceived() + FrameOf(cell.phase)));
    Device().ClearLog();

    const wxString box = BoxOf(cell.phase);
    switch (cell.phase) {
      case Phase::Open:
        wxTEST_DIALOG(Click(ID_UPDATE), ExpectBox::Error(box));
        break;
      case Phase::Erase:
        wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(image), ExpectBox::Error(box));
        break;
      default:
        StartRun(image);
        Idle(int(FrameOf(cell.phase) - kFirstBlockFrame));
        wxTEST_DIALOG(Idle(), ExpectBox::Error(box));
        break;
    }
    EXPECT_FALSE(DeviceNodeOpen()) << "the connection is closed";
    Idle(kQuietRounds);
    EXPECT_EQ(Label(ID_UPDATE), "Update");

    // Nothing reached the device after the failing request.
    const std::vector<LogEntry> log = Device().Log();
    ASSERT_FALSE(log.empty());
    if (cell.fault == Fault::RefusedOpen) {
      EXPECT_EQ(log.size(), 1u);
      EXPECT_EQ(log.back().kind, LogEntry::Kind::Vendor);
      EXPECT_TRUE(log.back().refused);
    } else {
      EXPECT_EQ(Frames().size(), FrameOf(cell.phase));
      EXPECT_EQ(log.back().kind, LogEntry::Kind::Frame);
      EXPECT_EQ(log.back().code, CodeOf(cell.phase));
    }

    // The dialog is usable again, on the same device plugged in again.
    if (Bed().Plugged())
      Device().Configure(StandardDevice());
    else
      Attach();
    const uint32_t base = kRecoveryBase + uint32_t(row) * kRecoveryStride;
    const std::vector<uint8_t> small = MakeImage(kRecoverySize, kDevicePlatform, base);
    StartRun(WriteFile("small-" + std::to_string(row) + ".dfu", small));
    Idle(int((kRecoverySize + kBlock - 1) / kBlock));
    wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done"));
    EXPECT_FALSE(DeviceNodeOpen());
    EXPECT_EQ(Device().ReadMemory(base, small.size()), small);
  }
}

INSTANTIATE_TEST_SUITE_P(EachFault, FaultMatrixTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.id); });

}  // namespace

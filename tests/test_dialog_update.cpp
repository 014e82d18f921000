// "Update": one click connects, reads the chosen file, checks it and
// erases; then each idle event programs one block until "Programing Done",
// a failing block or Cancel. What the device received and holds is the
// evidence.
#include "dialog_fixture.h"

#include "encryption.h"

#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/gauge.h>
#include <wx/log.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using mirel::kCmdErase;
using mirel::kCmdProgram;

constexpr uint32_t kBlock = 256;
// Idle rounds in which a finished or stopped run must stay quiet.
constexpr int kQuietRounds = 5;

std::vector<uint8_t> Erased(size_t length) {
  return std::vector<uint8_t>(length, 0xFF);
}

size_t Blocks(size_t length) {
  return (length + kBlock - 1) / kBlock;
}

class UpdateTest : public DialogTest {
 protected:
  // While the run's last box is up, its own loop keeps sending idle
  // events: they must show no second box and send nothing, and the
  // connection stays open with the button reading "Cancel".
  std::function<void()> QuietBehindTheBox() {
    return [this] {
      const size_t frames = Frames().size();
      Idle(kQuietRounds);
      EXPECT_EQ(Frames().size(), frames);
      EXPECT_EQ(Label(ID_UPDATE), "Cancel");
      EXPECT_TRUE(DeviceNodeOpen());
    };
  }

  // Programs `image` from the file at `path` to "Programing Done".
  void RunToDone(const std::string& path, size_t length) {
    StartRun(path);
    Idle(int(Blocks(length)));
    wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done", QuietBehindTheBox()));
  }

  // After a run has ended: the button reads "Update" again, the connection
  // is closed and later idle events send nothing.
  void ExpectEnded() {
    const size_t frames = Frames().size();
    Idle(kQuietRounds);
    EXPECT_EQ(Label(ID_UPDATE), "Update");
    EXPECT_FALSE(DeviceNodeOpen());
    EXPECT_EQ(Frames().size(), frames);
  }
};

TEST_F(UpdateTest, EachIdleEventProgramsOneBlockThenOneDoneBox) {
  Attach();
  const std::vector<uint8_t> image = MakeImage(2 * kBlock + 1);
  StartRun(WriteFile("plain.dfu", image));

  ASSERT_EQ(Frames(kCmdErase).size(), 1u);
  EXPECT_EQ(Frames(kCmdErase)[0].address, kImageBase);
  EXPECT_EQ(Frames(kCmdErase)[0].length, image.size());  // not rounded up
  EXPECT_EQ(Gauge()->GetRange(), int(image.size()));
  EXPECT_EQ(Gauge()->GetValue(), 0);
  for (uint32_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    Idle();
    ASSERT_EQ(Frames(kCmdProgram).size(), k);
    EXPECT_EQ(Frames(kCmdProgram).back().address, kImageBase + (k - 1) * kBlock);
    EXPECT_EQ(Label(ID_UPDATE), "Cancel");
    // Past the last block the value is held at the range.
    EXPECT_EQ(Gauge()->GetValue(), int(std::min<size_t>(k * kBlock, image.size())));
  }
  wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done", QuietBehindTheBox()));
  ExpectEnded();
  EXPECT_EQ(Gauge()->GetValue(), Gauge()->GetRange());
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
  EXPECT_EQ(Device().ReadMemory(kImageBase + image.size(), 3 * kBlock - image.size()),
            Erased(3 * kBlock - image.size()));
}

// The largest image there is, stored scrambled.
TEST_F(UpdateTest, ScrambledImageIsDescrambledAndProgrammedByteForByte) {
  Attach();
  const std::vector<uint8_t> image = MakeImage(kImageMaxSize);
  const std::vector<uint8_t> stored = Scrambled(image);
  ASSERT_FALSE(stored[0] == 0x55 && stored[1] == 0xAA);
  RunToDone(WriteFile("scrambled.dfu", stored), stored.size());
  ExpectEnded();
  EXPECT_EQ(Frames(kCmdProgram).size(), Blocks(image.size()));
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
}

// A long image leaves its bytes in the buffer; the next, shorter image's
// last block must not carry them to the device.
TEST_F(UpdateTest, PartialLastBlockIsFilledWithFFNotEarlierBytes) {
  Attach();
  RunToDone(WriteFile("long.dfu", MakeImage(4 * kBlock)), 4 * kBlock);
  const std::vector<uint8_t> image = MakeImage(kBlock + 44, kDevicePlatform, kImageBase + 0x1000);
  RunToDone(WriteFile("short.dfu", image), image.size());

  const mirel::LogEntry last = Frames(kCmdProgram).back();
  EXPECT_EQ(last.address, kImageBase + 0x1000 + kBlock);
  ASSERT_EQ(last.payload.size(), 4 + kBlock);
  const std::vector<uint8_t> data(last.payload.begin() + 4, last.payload.end());
  EXPECT_TRUE(std::equal(image.begin() + kBlock, image.end(), data.begin()));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 44, data.end()), Erased(kBlock - 44));
}

// Records what the toolkit logs. In the program an error, warning or
// message would come up as a box of the toolkit's own.
class LogRecorder : public wxLog {
 public:
  LogRecorder() : m_previous(wxLog::SetActiveTarget(this)) {}
  ~LogRecorder() override { wxLog::SetActiveTarget(m_previous); }
  const std::vector<std::string>& Boxes() const { return m_boxes; }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    if (level <= wxLOG_Message) m_boxes.push_back(text.utf8_string());
  }

 private:
  wxLog* m_previous;
  std::vector<std::string> m_boxes;
};

// What is at the chosen path when it is not a file written by the test.
enum class Node { File, Directory, Fifo, Socket };

void MakeNode(Node node, const std::string& path) {
  switch (node) {
    case Node::File:
      break;
    case Node::Directory:
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      break;
    case Node::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;  // nobody writes: an open may block
    case Node::Socket: {
      const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(sock, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(sock);  // the socket file stays
      break;
    }
  }
}

struct Refusal {
  const char* name;
  wxString message;
  std::vector<uint8_t> file;     // written as the chosen file
  const char* linkTo = nullptr;  // or a link to this file, which opens but does not read whole
  size_t erases = 0;             // erase commands the device receives first
  Node node = Node::File;        // or this in its place
};

// Each ends with its message while still connected, at once and with no
// box or log of the toolkit's own; nothing is programmed, the connection
// is closed. A file that was read sets the gauge's range to its length
// before its image is checked.
TEST_F(UpdateTest, RefusedFilesAndAFailedEraseProgramNothing) {
  const wxString unreadable = "Unable to read Firmware File", tooBig = "Firmware File is too big";
  std::vector<uint8_t> text(100, 'x');
  const Refusal refusals[] = {
      {"not an image", "Firmware File is wrong", text},
      {"empty file", "Firmware File is wrong", {}},
      {"shorter than its header", "Firmware File is wrong", MakeImage(39)},
      {"ends past 0xFFFFFFFF", "Firmware File is wrong", MakeImage(2 * kBlock, kDevicePlatform, 0xFFFFFF00)},
      // Its last byte has an address; its padded block would wrap to 0.
      {"padding passes 0xFFFFFFFF", "Firmware File is wrong", MakeImage(100, kDevicePlatform, 0xFFFFFF80)},
      {"other platform", "Firmware is for a different Device", MakeImage(2 * kBlock, kDevicePlatform + 1)},
      {"scrambled, other platform", "Firmware is for a different Device",
       Scrambled(MakeImage(2 * kBlock, kDevicePlatform + 1))},
      {"one byte too long", "Firmware File is too big", MakeImage(kImageMaxSize + 1)},
      // Its length cannot be found.
      {"read fails", "Unable to read Firmware File", {}, "/proc/self/status"},
      // Its length says 4096 bytes; a read gives a few.
      {"read is short", "Unable to read Firmware File", {}, "/sys/devices/system/cpu/online"},
      // The file dialog can return any of these; none may be waited on.
      {"directory", unreadable, {}, nullptr, 0, Node::Directory},
      {"FIFO", unreadable, {}, nullptr, 0, Node::Fifo},
      {"socket", unreadable, {}, nullptr, 0, Node::Socket},
      {"device node", unreadable, {}, "/dev/null"},
      {"erase fails", "Device Erase Failed", MakeImage(2 * kBlock), nullptr, 1},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    mirel::DeviceConfig config = StandardDevice();
    if (r.erases) config.faultByCode[kCmdErase] = mirel::ReplyFault::Short;
    Attach(config);
    Device().ClearLog();
    const std::string name = std::string(r.name) + ".dfu";
    std::string path = Folder() + "/" + name;
    if (r.linkTo)
      ASSERT_EQ(symlink(r.linkTo, path.c_str()), 0);
    else if (r.node != Node::File)
      MakeNode(r.node, path);
    else
      path = WriteFile(name, r.file);
    const int rangeBefore = Gauge()->GetRange();

    LogRecorder log;
    wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path),
                  ExpectBox::Error(r.message, [] { EXPECT_TRUE(DeviceNodeOpen()); }));
    ExpectEnded();
    EXPECT_TRUE(log.Boxes().empty()) << "the toolkit said: " << log.Boxes().front();
    EXPECT_EQ(Frames(kCmdErase).size(), r.erases);
    EXPECT_TRUE(Frames(kCmdProgram).empty());
    EXPECT_TRUE(Device().WrittenRanges().empty());
    const bool read = r.message != unreadable && r.message != tooBig;
    EXPECT_EQ(Gauge()->GetRange(), read ? int(r.file.size()) : rangeBefore);
    EXPECT_EQ(Gauge()->GetValue(), 0);
  }
}

TEST_F(UpdateTest, WithoutDeviceSaysUnableToFindDeviceBeforeAnyFileDialog) {
  Attach(StandardDevice(), mirel::TestbedOptions{0});
  wxTEST_DIALOG(Click(ID_UPDATE), ExpectBox::Error("Unable to find device"));
  ExpectEnded();
  EXPECT_EQ(Gauge()->GetRange(), 100);
}

// No choice, or a file that does not open: the connection is closed and
// nothing is said or changed.
TEST_F(UpdateTest, CancelledFileDialogOrUnopenableFileEndsSilently) {
  Attach();
  Device().ClearLog();
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile::Cancelled());
  ExpectEnded();
  const std::string path = WriteFile("vanishing.dfu", MakeImage(kBlock));
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path, [&] { wxRemoveFile(path); }));
  ExpectEnded();
  EXPECT_EQ(Frames().size(), 2u);  // the information commands of the two connects
  EXPECT_EQ(Gauge()->GetRange(), 100);
}

TEST_F(UpdateTest, FailingBlockShowsOneErrorAndProgramsNoFurther) {
  mirel::DeviceConfig config = StandardDevice();
  config.faultByIndex[5] = mirel::ReplyFault::Short;  // info, erase, then the third block
  Attach(config);
  StartRun(WriteFile("plain.dfu", MakeImage(4 * kBlock)));
  Idle(2);
  wxTEST_DIALOG(Idle(), ExpectBox::Error("Programming Error", QuietBehindTheBox()));
  ExpectEnded();
  EXPECT_EQ(Frames(kCmdProgram).size(), 3u);
  EXPECT_EQ(Gauge()->GetValue(), int(3 * kBlock));
  EXPECT_EQ(Gauge()->GetRange(), int(4 * kBlock));
}

TEST_F(UpdateTest, CancelStopsBetweenBlocksAndTheNextRunStartsAfresh) {
  Attach();
  const std::vector<uint8_t> image = MakeImage(4 * kBlock);
  const std::string path = WriteFile("plain.dfu", image);
  StartRun(path);
  Idle(2);
  Click(ID_UPDATE);  // reads "Cancel"; no box may come
  ExpectEnded();
  EXPECT_EQ(Frames(kCmdProgram).size(), 2u);
  EXPECT_EQ(Gauge()->GetValue(), int(2 * kBlock));
  EXPECT_EQ(Device().ReadMemory(kImageBase, 2 * kBlock),
            std::vector<uint8_t>(image.begin(), image.begin() + 2 * kBlock));
  EXPECT_EQ(Device().ReadMemory(kImageBase + 2 * kBlock, 2 * kBlock), Erased(2 * kBlock));

  RunToDone(path, image.size());
  EXPECT_EQ(Frames(kCmdErase).size(), 2u);
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
}

// Past the last block the whole image is on the device: a Cancel then
// ends the run as any Cancel does, with no box.
TEST_F(UpdateTest, CancelAfterTheLastBlockEndsSilentlyWithTheWholeImage) {
  Attach();
  const std::vector<uint8_t> image = MakeImage(2 * kBlock + 10);
  StartRun(WriteFile("plain.dfu", image));
  Idle(int(Blocks(image.size())));
  ASSERT_EQ(Frames(kCmdProgram).size(), Blocks(image.size()));
  EXPECT_EQ(Label(ID_UPDATE), "Cancel");
  Click(ID_UPDATE);  // no box may come, now or later
  ExpectEnded();
  EXPECT_EQ(Frames(kCmdProgram).size(), Blocks(image.size()));
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
  EXPECT_EQ(Gauge()->GetValue(), Gauge()->GetRange());
}

// Asking for more idle events keeps a core busy: only a run may.
TEST_F(UpdateTest, IdleAsksForMoreOnlyWhileARunIsUnderWay) {
  const auto asksForMore = [this] {
    wxIdleEvent idle;
    Dialog().HandleWindowEvent(idle);
    return idle.MoreRequested();
  };
  Attach();
  EXPECT_FALSE(asksForMore()) << "before any run";
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  StartRun(WriteFile("plain.dfu", image));
  EXPECT_TRUE(asksForMore()) << "first block";
  EXPECT_TRUE(asksForMore()) << "last block";
  wxTEST_DIALOG(asksForMore(),
                ExpectBox::Message("Programing Done", [&] { EXPECT_FALSE(asksForMore()) << "behind the box"; }));
  EXPECT_FALSE(asksForMore()) << "after the run";
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);

  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(WriteFile("text.dfu", std::vector<uint8_t>(100, 'x'))),
                ExpectBox::Error("Firmware File is wrong"));
  EXPECT_FALSE(asksForMore()) << "after a refused file";
  StartRun(WriteFile("plain.dfu", image));
  Click(ID_UPDATE);
  EXPECT_FALSE(asksForMore()) << "after a Cancel";
  EXPECT_EQ(Frames(kCmdErase).size(), 2u);
  EXPECT_EQ(Frames(kCmdProgram).size(), 2u);
}

TEST_F(UpdateTest, InfoDuringARunDoesNothing) {
  Attach();
  const std::vector<uint8_t> image = MakeImage(4 * kBlock);
  StartRun(WriteFile("plain.dfu", image));
  Idle();
  const size_t entries = Device().Log().size();
  Click(ID_INFO);  // no box may come
  EXPECT_EQ(Device().Log().size(), entries);
  Idle(3);
  wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done"));
  ExpectEnded();
  EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
}

}  // namespace

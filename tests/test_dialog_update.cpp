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

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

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
  // A full bar is shown at once, not at the next repaint.
  wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done", [this] {
                  EXPECT_EQ(BarValue(), Gauge()->GetRange());
                  QuietBehindTheBox()();
                }));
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
// Appends bytes to a file at the first read of it after Arm(), before that
// read is let through: a fanotify permission watch holds the reader until
// its handler here answers.
class GrowOnFirstRead {
 public:
  GrowOnFirstRead(const std::string& path, const std::vector<uint8_t>& more)
      : m_path(path),
        m_more(more),
        m_watch(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE)),
        m_stop(eventfd(0, EFD_CLOEXEC)) {}
  ~GrowOnFirstRead() {
    const uint64_t one = 1;
    if (m_stop >= 0) {
      EXPECT_EQ(write(m_stop, &one, sizeof one), ssize_t(sizeof one));
    }
    if (m_handler.joinable()) m_handler.join();
    // Closing the watch lets through any read it still holds.
    if (m_watch >= 0) close(m_watch);
    if (m_stop >= 0) close(m_stop);
  }
  GrowOnFirstRead(const GrowOnFirstRead&) = delete;
  GrowOnFirstRead& operator=(const GrowOnFirstRead&) = delete;

  bool Ok() const { return m_watch >= 0 && m_stop >= 0; }
  // From the file chooser once the path is chosen: every read after it is
  // the dialog's.
  void Arm() {
    ASSERT_EQ(fanotify_mark(m_watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, m_path.c_str()), 0) << errno;
    m_handler = std::thread([this] { Serve(); });
  }
  bool Grew() const { return m_grew; }

 private:
  void Serve() {
    pollfd fds[2] = {{m_watch, POLLIN, 0}, {m_stop, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t length = read(m_watch, buffer, sizeof buffer);
      if (length <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
           event = FAN_EVENT_NEXT(event, length)) {
        if ((event->mask & FAN_ACCESS_PERM) != 0) {
          if (!m_grew) Append();
          const fanotify_response allow{event->fd, FAN_ALLOW};
          EXPECT_EQ(write(m_watch, &allow, sizeof allow), ssize_t(sizeof allow));
        }
        if (event->fd >= 0) close(event->fd);
      }
    }
  }
  void Append() {
    const int fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, m_more.data(), m_more.size()), ssize_t(m_more.size()));
    close(fd);
    m_grew = true;
  }

  std::string m_path;
  std::vector<uint8_t> m_more;
  int m_watch;
  int m_stop;
  std::thread m_handler;
  std::atomic<bool> m_grew{false};
};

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
  const char* linkTo = nullptr;  // or a link to this file
  size_t erases = 0;             // erase commands the device receives first
  Node node = Node::File;        // or this in its place
  bool forbidden = false;        // the file may not be read (mode 000)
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
      // Its length says 0; it yields more: never flashed cut short.
      {"more bytes than its length", "Unable to read Firmware File", {}, "/proc/self/status"},
      // Its length says 4096 bytes; a read gives a few.
      {"read is short", "Unable to read Firmware File", {}, "/sys/devices/system/cpu/online"},
      // The file dialog can return any of these; none may be waited on.
      {"directory", unreadable, {}, nullptr, 0, Node::Directory},
      {"FIFO", unreadable, {}, nullptr, 0, Node::Fifo},
      {"socket", unreadable, {}, nullptr, 0, Node::Socket},
      {"device node", unreadable, {}, "/dev/null"},
      // Opening fails: the program's own box, not silence.
      {"dangling link", unreadable, {}, "/nonexistent/firmware.dfu"},
      {"no permission to read", unreadable, MakeImage(2 * kBlock), nullptr, 0, Node::File, true},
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
    if (r.forbidden) {
      ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
    const int rangeBefore = Gauge()->GetRange();

    LogRecorder log;
    {
      std::unique_ptr<WithoutFileAccessOverride> unprivileged;
      if (r.forbidden) unprivileged = std::make_unique<WithoutFileAccessOverride>();
      if (unprivileged && !unprivileged->Ok()) GTEST_SKIP() << "cannot drop the file-access capabilities here";
      wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path),
                    ExpectBox::Error(r.message, [] { EXPECT_TRUE(DeviceNodeOpen()); }));
    }
    ExpectEnded();
    EXPECT_TRUE(log.Boxes().empty()) << "the toolkit said: " << log.Boxes().front();
    EXPECT_EQ(Frames(kCmdErase).size(), r.erases);
    EXPECT_TRUE(Frames(kCmdProgram).empty());
    EXPECT_TRUE(Device().WrittenRanges().empty());
    const bool read = r.message != unreadable && r.message != tooBig;
    EXPECT_EQ(Gauge()->GetRange(), read ? int(r.file.size()) : rangeBefore);
    if (r.forbidden) chmod(path.c_str(), 0644);
    EXPECT_EQ(Gauge()->GetValue(), 0);
  }
}

TEST_F(UpdateTest, WithoutDeviceSaysUnableToFindDeviceBeforeAnyFileDialog) {
  Attach(StandardDevice(), mirel::TestbedOptions{0});
  wxTEST_DIALOG(Click(ID_UPDATE), ExpectBox::Error("Unable to find device"));
  ExpectEnded();
  EXPECT_EQ(Gauge()->GetRange(), 100);
}

// No choice: the connection is closed and nothing is said or changed.
TEST_F(UpdateTest, CancelledFileDialogEndsSilently) {
  Attach();
  Device().ClearLog();
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile::Cancelled());
  ExpectEnded();
  EXPECT_EQ(Frames().size(), 1u);  // the information command of the connect
  EXPECT_EQ(Gauge()->GetRange(), 100);
}

// A file gone between the chooser and the read is told in the program's
// own box, the toolkit saying nothing; nothing is erased, the gauge is
// untouched.
TEST_F(UpdateTest, FileRemovedAfterItWasChosenIsUnableToRead) {
  Attach();
  Device().ClearLog();
  const std::string path = WriteFile("vanishing.dfu", MakeImage(kBlock));
  LogRecorder log;
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path, [&] { wxRemoveFile(path); }),
                ExpectBox::Error("Unable to read Firmware File"));
  ExpectEnded();
  EXPECT_TRUE(log.Boxes().empty()) << "the toolkit said: " << log.Boxes().front();
  EXPECT_EQ(Frames().size(), 1u);  // the information command of the connect
  EXPECT_EQ(Gauge()->GetRange(), 100);
}

// A file that grows while it is read (still being written) is never
// flashed cut short. To grow it at exactly that moment, a fanotify
// permission watch holds the dialog's first read of it until more bytes
// are appended.
TEST_F(UpdateTest, FileThatGrowsWhileReadIsUnableToRead) {
  Attach();
  Device().ClearLog();
  const std::string path = WriteFile("growing.dfu", MakeImage(2 * kBlock));
  GrowOnFirstRead grow(path, MakeImage(kBlock));
  if (!grow.Ok()) GTEST_SKIP() << "fanotify permission events are not available here (they need CAP_SYS_ADMIN)";
  LogRecorder log;
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path, [&] { grow.Arm(); }),
                ExpectBox::Error("Unable to read Firmware File"));
  ExpectEnded();
  EXPECT_TRUE(grow.Grew());
  EXPECT_TRUE(log.Boxes().empty()) << "the toolkit said: " << log.Boxes().front();
  EXPECT_EQ(Frames().size(), 1u);  // the information command of the connect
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
  EXPECT_TRUE(WaitForBar(int(3 * kBlock)));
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
  EXPECT_TRUE(WaitForBar(int(2 * kBlock)));  // the bar catches up with the last block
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

// The real program, started under the emulator's launcher on this binary's
// X server, driven through X input as a user would drive it: every way of
// closing ends it with status 255, also in the middle of a run.
#include "device/DeviceReport.h"
#include "gui_environment.h"
#include "kpApp.h"
#include "kpUpdateDlg.h"
#include "process_harness.h"
#include "test_images.h"

#include "device/MirelDevice.h"

#include "encryption.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filename.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

// After the device model: Xlib defines None and Success as macros.
#include "x11_windows.h"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

::testing::Environment* const kGui =
    ::testing::AddGlobalTestEnvironment(new guitest::GuiEnvironment([] { return new wxApp; }));

const char kTitle[] = "Mirel Firmware Update";
const char kChooserTitle[] = "Select new Firmware";
const int kStatusAfterClose = 255;
// Waiting for this process's events or the program's end: how long at most,
// and how often to look.
const std::chrono::milliseconds kWaitLimit(30000);
const int kWaitRoundMs = 10;
// Pixels inside the gauge's ends where its bar is sampled.
const int kBarInset = 4;
const unsigned long kBlack = 0;
// Taking a path in the file chooser: pastes, Returns after each, and how
// long to wait for the chooser to ask for the text or to close after a
// Return. It closes within a second of a Return it takes, even on a busy
// machine under the sanitizers.
const int kChooserPastes = 2;
const int kReturnsPerPaste = 2;
const std::chrono::milliseconds kChooserCloseWait(8000);

using XClient = x11win::Client;

wxPoint Origin(XClient& x, Window w) {
  const x11win::ScreenRect r = x.Rect(w);
  return wxPoint(r.x, r.y);
}

// Pumps this process's events until `done` holds or the time is up.
template <typename F>
bool PumpUntil(F done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    wxYield();
    wxMilliSleep(kWaitRoundMs);
  }
  return done();
}

// Where a control of the dialog lies, from the dialog window's origin:
// measured on a dialog of this process, on the same X server and theme.
// The dialog is gone from the server before this returns, so that it is
// not taken for the program's.
wxRect ControlRect(XClient& x, int id) {
  auto dialog = std::make_unique<kpUpdateDlg>(nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize, kpDialogStyle);
  dialog->Show();
  Window w = 0;
  EXPECT_TRUE(PumpUntil([&] { return (w = x.Find(kTitle)) != 0; }));
  wxRect r = dialog->FindWindow(id)->GetScreenRect();
  r.Offset(-Origin(x, w));
  dialog.reset();
  EXPECT_TRUE(PumpUntil([&] { return x.Find(kTitle) == 0; }));
  return r;
}

// Text on this process's clipboard that tells when another program has
// taken it.
class OfferedText : public wxTextDataObject {
 public:
  explicit OfferedText(const std::string& text, bool* taken)
      : wxTextDataObject(wxString::FromUTF8(text.c_str())), m_taken(taken) {}
  bool GetDataHere(const wxDataFormat& format, void* buffer) const override {
    *m_taken = true;
    return wxTextDataObject::GetDataHere(format, buffer);
  }

 private:
  bool* m_taken;
};

// Puts `path` in the chooser's location field and takes it with Return, as
// a user would. The path is pasted, not typed: the field completes names
// from the folders it reads as it goes, and keys that come in one batch (a
// busy machine, a sanitizer build) can be mixed with what it completes.
// Two things can still leave the chooser open. One just mapped may drop
// keys. And a Return that the chooser reads before it has taken in the new
// text finds its Open button still greyed, and does nothing. So each paste
// is followed by Returns until the chooser closes, and one still open after
// those gets the path again.
bool TakePath(XClient& x, const std::string& path) {
  bool taken = false;
  {
    wxClipboardLocker clipboard;
    if (!clipboard || !wxTheClipboard->SetData(new OfferedText(path, &taken))) return false;
  }
  // The offer points at `taken`: it must not outlive this call.
  struct Withdraw {
    ~Withdraw() {
      wxClipboardLocker clipboard;
      if (!clipboard) return;
      wxTheClipboard->Clear();
    }
  } withdraw;
  const auto closed = [&] { return x.Find(kChooserTitle) == 0; };
  for (int paste = 0; paste < kChooserPastes; ++paste) {
    for (int press = 0; press < kReturnsPerPaste; ++press) {
      const Window chooser = x.Find(kChooserTitle);
      if (chooser == 0) return true;
      x.Focus(chooser);
      wxUIActionSimulator input;
      if (press == 0) {
        // The location field (shown and focused the first time; later it has
        // the focus already), all of it, and the path over it.
        if (paste == 0) input.Char('l', wxMOD_CONTROL);
        input.Char('a', wxMOD_CONTROL);
        taken = false;
        input.Char('v', wxMOD_CONTROL);
        // The chooser asks for the text; it is handed over in this loop.
        if (!PumpUntil([&] { return taken || closed(); }, kChooserCloseWait)) break;
      }
      input.Char(WXK_RETURN);
      if (PumpUntil(closed, kChooserCloseWait)) return true;
    }
  }
  return false;
}

wxPoint Centre(const wxRect& r) {
  return r.GetPosition() + wxPoint(r.width / 2, r.height / 2);
}

void ClickAt(XClient& x, const wxPoint& where) {
  x11win::MovePointer(x.Connection(), where.x, where.y);
  wxUIActionSimulator().MouseClick();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::ArmWatchdog();
    ASSERT_TRUE(m_x.Ok());
    m_folder = "/tmp/mirel-process-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0);
    m_log = m_folder + "/device.log";
    m_dump = m_folder + "/memory.dump";
  }
  void TearDown() override { wxFileName::Rmdir(m_folder, wxPATH_RMDIR_RECURSIVE); }

  // Waits for the dialog of the program that `child` runs.
  Window Launch(harness::Child& child) {
    EXPECT_TRUE(child.Started());
    const Window w = m_x.WaitFor(kTitle);
    EXPECT_NE(w, 0u) << "the dialog did not appear";
    return w;
  }
  // The program under the launcher, with `args` for the program.
  std::vector<std::string> Command(const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = {MIREL_EMULATOR, "--log", m_log, "--dump", m_dump, "--", MIREL_UPDATE};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  XClient m_x;
  std::string m_folder;
  std::string m_log;
  std::string m_dump;
};

TEST_F(ProcessTest, ExitEscapeAndTheCloseBoxEachEndItWith255) {
  const wxPoint exit = Centre(ControlRect(m_x, wxID_OK));
  struct Way {
    const char* name;
    std::function<void(XClient&, Window)> close;
  } ways[] = {
      {"Exit", [&](XClient& x, Window w) { ClickAt(x, Origin(x, w) + exit); }},
      {"Escape",
       [](XClient& x, Window w) {
         x.Focus(w);
         wxUIActionSimulator().Char(WXK_ESCAPE);
       }},
      {"close box", [](XClient& x, Window w) { x.Close(w); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Arguments are not read: the dialog comes up all the same.
    harness::Child program(Command({"--help", "image.dfu"}));
    const Window w = Launch(program);
    ASSERT_NE(w, 0u);
    way.close(m_x, w);
    EXPECT_EQ(program.Wait(kWaitLimit), kStatusAfterClose);
    EXPECT_TRUE(mirel::reports::Frames(mirel::reports::ReadLog(m_log)).empty());  // no connection was made
  }
}

TEST_F(ProcessTest, ClosingDuringARunEndsItAtOnceAndTheDeviceHearsNoMore) {
  const wxPoint update = Centre(ControlRect(m_x, ID_UPDATE));
  const wxRect gauge = ControlRect(m_x, ID_GAUGE);
  const std::vector<uint8_t> image = MakeImage(kImageMaxSize);
  const std::string path = m_folder + "/large.dfu";
  ASSERT_TRUE(WriteBytes(path, image));

  harness::Child program(Command());
  const Window w = Launch(program);
  ASSERT_NE(w, 0u);
  const wxPoint origin = Origin(m_x, w);
  // The ends of the bar: they look alike until it begins to fill.
  const wxPoint barStart = origin + gauge.GetPosition() + wxPoint(kBarInset, gauge.height / 2);
  const wxPoint barEnd = barStart + wxPoint(gauge.width - 2 * kBarInset, 0);
  // The empty bar's colour, once the program has drawn it (not black, the
  // colour of a window not drawn yet).
  unsigned long empty = 0;
  ASSERT_TRUE(PumpUntil([&] {
    empty = m_x.Pixel(barEnd.x, barEnd.y);
    return empty != kBlack && m_x.Pixel(barStart.x, barStart.y) == empty;
  })) << "no empty bar drawn";

  ClickAt(m_x, origin + update);
  const Window chooser = m_x.WaitFor(kChooserTitle);
  ASSERT_NE(chooser, 0u) << "no file dialog";
  ASSERT_TRUE(TakePath(m_x, path)) << "file not taken";
  // The run is under way once the bar has begun to fill: its start is no
  // longer empty while its end is, which also tells it from what the chooser
  // left on the screen before the program has drawn its window again.
  ASSERT_TRUE(PumpUntil([&] {
    return m_x.Pixel(barEnd.x, barEnd.y) == empty && m_x.Pixel(barStart.x, barStart.y) != empty;
  })) << "no progress shown";
  m_x.Close(w);
  EXPECT_EQ(program.Wait(kWaitLimit), kStatusAfterClose);

  const std::vector<mirel::reports::LogLine> frames = mirel::reports::Frames(mirel::reports::ReadLog(m_log));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].Number("code"), mirel::kCmdGetInfo);
  EXPECT_EQ(frames[1].Number("code"), mirel::kCmdErase);
  const size_t blocks = frames.size() - 2;
  EXPECT_LT(blocks, image.size() / kpUsbUpdateDevice::BLOCK_SIZE);
  // Nothing but the blocks, in order, up to the close.
  for (size_t k = 0; k < blocks; ++k) {
    EXPECT_EQ(frames[2 + k].Number("code"), mirel::kCmdProgram);
    EXPECT_EQ(frames[2 + k].Number("address"), kImageBase + k * kpUsbUpdateDevice::BLOCK_SIZE);
  }
  // The device keeps those blocks; the rest stays erased.
  const mirel::reports::Ranges memory = mirel::reports::ReadDump(m_dump);
  ASSERT_EQ(memory.size(), 1u) << "written memory is not one stretch";
  EXPECT_EQ(memory[0].first, kImageBase);
  EXPECT_EQ(memory[0].second,
            std::vector<uint8_t>(image.begin(), image.begin() + blocks * kpUsbUpdateDevice::BLOCK_SIZE));
}

}  // namespace

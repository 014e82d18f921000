/*
 * Builds the update dialog afresh for each test and drives it without a person. Clicks go in
 * through the harness, while the waiting helpers pump events in bounded rounds, so a dialog that
 * never gets there fails the test instead of hanging it. Results are read back from the controls,
 * from the device's log and from the process's own open descriptors.
 */
#include "dialog_fixture.h"

#include "gui_environment.h"
#include "kpApp.h"
#include "kpPacedGauge.h"
#include "toolkit.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/utils.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Rounds of event processing allowed for the dialog to reach the screen.
const int kShowRounds = 500;
// 500 rounds of 10 ms give the dialog about 5 seconds, plus the time its events take.
const int kShowRoundMs = 10;
// Rounds of event processing allowed for the bar to catch up.
const int kBarRounds = 500;
const int kBarRoundMs = 10;
const char kNodePath[] = "/dev/bus/usb/";

}  // namespace

void DialogTest::SetUp() {
  guitest::ArmWatchdog();
  char folder[] = "/tmp/mirel-dialog-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  m_folder = folder;
  // In place before the dialog is built, so that a box opened while it is built or shown is caught
  // too.
  m_noOtherDialogs = std::make_unique<GTestModalHook>(__FILE__, __LINE__, "DialogTest");
  m_dialog = std::make_unique<kpUpdateDlg>(nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize, kpDialogStyle);
  m_dialog->Show();
  // Update-UI events reach only controls that are on screen.
  for (int i = 0; i < kShowRounds && !Button(ID_UPDATE)->IsShownOnScreen(); ++i) {
    wxYield();
    wxMilliSleep(kShowRoundMs);
  }
  ASSERT_TRUE(Button(ID_UPDATE)->IsShownOnScreen());
}

void DialogTest::TearDown() {
  // The dialog goes first, so that a device link it holds is closed before the base class takes
  // the bus away.
  m_dialog.reset();
  m_noOtherDialogs.reset();
  EmulatedDevice::TearDown();
  wxFileName::Rmdir(m_folder, wxPATH_RMDIR_RECURSIVE);
}

wxButton* DialogTest::Button(int id) const {
  return wxDynamicCast(m_dialog->FindWindow(id), wxButton);
}

wxGauge* DialogTest::Gauge() const {
  return wxDynamicCast(m_dialog->FindWindow(ID_GAUGE), wxGauge);
}

int DialogTest::BarValue() const {
  // The cast to a reference throws std::bad_cast if the gauge is of another class, which fails the
  // test.
  return dynamic_cast<const kpPacedGauge&>(*Gauge()).GetShownValue();
}

bool DialogTest::WaitForBar(int value) {
  for (int i = 0; i < kBarRounds && BarValue() != value; ++i) {
    wxYield();
    // Looks again after the events have run, so that no sleep is spent once the value is there.
    if (BarValue() != value) wxMilliSleep(kBarRoundMs);
  }
  return BarValue() == value;
}

wxString DialogTest::Label(int id) const {
  return Button(id)->GetLabel();
}

void DialogTest::Click(int id) {
  harness::Click(m_dialog.get(), id);
}

void DialogTest::Idle(int rounds) {
  for (int i = 0; i < rounds; ++i) wxTheApp->ProcessIdle();
}

void DialogTest::StartRun(const std::string& path) {
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path));
}

std::string DialogTest::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = m_folder + "/" + name;
  EXPECT_TRUE(WriteBytes(path, bytes));
  return path;
}

// Each entry in /proc/self/fd is a link to what that descriptor has open. The node path is
// searched for anywhere in the target, so /tmp/bed/dev/bus/usb/001/002 counts as well.
bool DialogTest::DeviceNodeOpen() {
  DIR* fds = opendir("/proc/self/fd");
  bool open = false;
  while (dirent* entry = fds ? readdir(fds) : nullptr) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length comes from n; entries that are not links, such as
    // "." and "..", give -1 and are skipped.
    if (n > 0 && std::string(target, size_t(n)).find(kNodePath) != std::string::npos) open = true;
  }
  if (fds) closedir(fds);
  return open;
}

std::vector<mirel::LogEntry> DialogTest::Frames(uint16_t code) const {
  std::vector<mirel::LogEntry> frames;
  for (const mirel::LogEntry& e : Frames())
    if (e.code == code) frames.push_back(e);
  return frames;
}

WithoutFileAccessOverride::WithoutFileAccessOverride() {
  m_header.version = _LINUX_CAPABILITY_VERSION_3;
  m_ok = syscall(SYS_capget, &m_header, m_saved) == 0;
  // Version 3 spreads the capabilities over two 32-bit words, hence two structs.
  __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
  // Only the effective bits are cleared. The permitted ones stay, which is what lets the
  // destructor raise them again.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  m_ok = m_ok && syscall(SYS_capset, &m_header, reduced) == 0;
}

WithoutFileAccessOverride::~WithoutFileAccessOverride() {
  syscall(SYS_capset, &m_header, m_saved);
}

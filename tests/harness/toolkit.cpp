/*
 * Brings up a private X server, starts wx and drives the windows that the calling program shows
 * itself. The server has to come first, and the caller has to put the returned name into DISPLAY,
 * which nothing here sets. Click runs the button's handlers before it returns, while work that GTK
 * puts off gets done only when Pump runs the event loop.
 */
#include "toolkit.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace harness {
namespace {

constexpr int kPumpStepMs = 5;
// GTK takes a path set on its file chooser asynchronously.
constexpr int kPathWaitMs = 5000;
constexpr auto kServerEndWait = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<Child> StartPrivateXServer(const char* screen, std::string* display) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  Start how;
  how.withoutPreload = true;
  how.keepFd = fds[1];
  auto server = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                 "-screen", "0", screen, "-nolisten", "tcp"},
                                        std::string(), std::string(), how);
  // With this copy closed, the server's death ends the read below with end-of-file instead of
  // leaving it blocked.
  close(fds[1]);
  // Xvfb writes the display number and a newline once it accepts clients.
  std::string number;
  char c;
  while (server->Started() && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!server->Started() || number.empty()) return nullptr;
  *display = ":" + number;
  return server;
}

void StopPrivateXServer(std::unique_ptr<Child>& server) {
  if (!server) return;
  server->Signal(SIGTERM);
  // A server still running after this wait is killed by Child's destructor in the reset below.
  server->Wait(kServerEndWait);
  server.reset();
}

bool StartToolkit(wxApp* app, int& argc, char** argv, wxAssertHandler_t onAssert) {
  // GTK reads these variables as it initialises, so they are set before wxEntryStart.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  // GTK's settings in memory under the preload: see README, "The emulated
  // device".
  setenv("GSETTINGS_BACKEND", "memory", 1);
  wxApp::SetInstance(app);
  if (!wxEntryStart(argc, argv)) return false;
  wxSetAssertHandler(onAssert);
  // SetActiveTarget hands back the previous target, which then belongs to the caller.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  return true;
}

void StopToolkit() {
  wxEntryCleanup();
}

void Click(wxWindow* parent, int id) {
  wxWindow* button = parent->FindWindow(id);
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->HandleWindowEvent(click);
}

void Pump(int ms) {
  for (int waited = 0; waited < ms; waited += kPumpStepMs) {
    wxYield();
    wxMilliSleep(kPumpStepMs);
  }
}

bool ChoosePath(wxFileDialog* chooser, const wxString& path) {
  chooser->SetPath(path);
  // Each Pump here is one round of 5 ms, so a path that never arrives costs about 1000 rounds.
  for (int waited = 0; waited < kPathWaitMs && chooser->GetPath() != path; waited += kPumpStepMs) Pump(kPumpStepMs);
  return chooser->GetPath() == path;
}

}  // namespace harness

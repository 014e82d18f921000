#include "bench_dialog_wx.h"

#include "Preload.h"
#include "bench_dialog_util.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>

namespace dialogbench {
namespace {

// GTK takes a path set on its file chooser asynchronously.
const int kPathWaitMs = 5000;
const int kPumpStepMs = 5;
const int kUsageStatus = 64;

void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
              const wxString& msg) {
  std::fprintf(stderr, "wx assert %s:%d in %s: %s %s\n", file.utf8_str().data(), line,
               func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
}

}  // namespace

void BeginProgram(int argc, char** argv, int args, const char* usage, unsigned watchdogSeconds) {
  mirel::EnsureUmockdevPreload(argv);
  ArmWatchdog(watchdogSeconds);
  if (argc != args + 1) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(kUsageStatus);
  }
}

void StartToolkit(int& argc, char** argv) {
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  // dconf would spawn dbus-launch from a worker thread; a fork under
  // umockdev's preload can then deadlock on the preload's own lock.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Without a GUI application object wx would set up a console one.
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "%s: the toolkit did not start\n", argv[0]);
    std::exit(1);
  }
  wxSetAssertHandler(OnAssert);
  delete wxLog::SetActiveTarget(new wxLogStderr);
}

void StopToolkit() { wxEntryCleanup(); }

std::unique_ptr<kpUpdateDlg> MakeDialog() {
  return std::make_unique<kpUpdateDlg>(nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       kDialogStyle);
}

void Click(wxWindow* dialog, int id) {
  wxWindow* button = dialog->FindWindow(id);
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

AnswerHook::AnswerHook(const wxString& path, BoxHandler onBox)
    : m_path(wxFileName(path).GetAbsolutePath()), m_onBox(std::move(onBox)) {
  Register();
}

AnswerHook::~AnswerHook() { Unregister(); }

int AnswerHook::Enter(wxDialog* dialog) {
  if (wxMessageDialog* box = wxDynamicCast(dialog, wxMessageDialog)) return m_onBox(box);
  wxFileDialog* chooser = wxDynamicCast(dialog, wxFileDialog);
  if (!chooser) return wxID_NONE;
  chooser->SetPath(m_path);
  for (int waited = 0; waited < kPathWaitMs && chooser->GetPath() != m_path;
       waited += kPumpStepMs)
    Pump(kPumpStepMs);
  if (chooser->GetPath() != m_path) {
    std::fprintf(stderr, "the file dialog did not take the path %s\n", m_path.utf8_str().data());
    m_refused = true;
    return wxID_CANCEL;
  }
  return wxID_OK;
}

}  // namespace dialogbench

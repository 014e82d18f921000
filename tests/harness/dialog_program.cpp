/*
 * Starts a program that runs the update dialog unattended. BeginProgram comes first, then the
 * toolkit, and only then can a dialog be made. While an AnswerHook lives, it meets each modal
 * dialog before it is shown: message boxes go to the caller's handler, file choosers get the fixed
 * path.
 */
#include "dialog_program.h"

#include "umockdev/Preload.h"
#include "kpApp.h"
#include "toolkit.h"

#include <wx/app.h>
#include <wx/filename.h>

#include <cstdio>
#include <cstdlib>

namespace harness {
namespace {

const int kUsageStatus = 64;
const int kNoToolkitStatus = 1;
const char kWatchdogMessage[] = "watchdog: the run took too long (a window left open?)\n";

// Only prints, so the run goes on after an assert.
void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::fprintf(stderr, "wx assert %s:%d in %s: %s %s\n", file.utf8_str().data(), line, func.utf8_str().data(),
               cond.utf8_str().data(), msg.utf8_str().data());
}

}  // namespace

void BeginProgram(int argc, char** argv, int args, const char* usage, unsigned watchdogSeconds) {
  // Comes before the rest because it may run the program again from the start.
  mirel::EnsureUmockdevPreload(argv);
  ArmWatchdog(watchdogSeconds, kWatchdogMessage);
  // argv[0] counts too: a program that takes 2 arguments needs an argc of 3.
  if (argc != args + 1) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(kUsageStatus);
  }
}

void StartProgramToolkit(int& argc, char** argv) {
  if (!StartToolkit(new wxApp, argc, argv, OnAssert)) {
    std::fprintf(stderr, "%s: the toolkit did not start\n", argv[0]);
    std::exit(kNoToolkitStatus);
  }
}

std::unique_ptr<kpUpdateDlg> MakeDialog() {
  return std::make_unique<kpUpdateDlg>(nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize, kpDialogStyle);
}

AnswerHook::AnswerHook(const wxString& path, BoxHandler onBox)
    : m_path(wxFileName(path).GetAbsolutePath()), m_onBox(std::move(onBox)) {
  Register();
}

AnswerHook::~AnswerHook() {
  // The toolkit keeps a plain pointer to the hook, so it has to be taken off the list before the
  // object goes.
  Unregister();
}

int AnswerHook::Enter(wxDialog* dialog) {
  if (wxMessageDialog* box = wxDynamicCast(dialog, wxMessageDialog)) return m_onBox(box);
  wxFileDialog* chooser = wxDynamicCast(dialog, wxFileDialog);
  // wxID_NONE lets other kinds of dialog open as usual, and they then wait for a person or the
  // watchdog.
  if (!chooser) return wxID_NONE;
  if (!ChoosePath(chooser, m_path)) {
    std::fprintf(stderr, "the file dialog did not take the path %s\n", m_path.utf8_str().data());
    // Kept because the cancel alone would look to the caller like an ordinary dismissal.
    m_refused = true;
    return wxID_CANCEL;
  }
  return wxID_OK;
}

}  // namespace harness

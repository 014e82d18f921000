// The start of a program that shows the update dialog over the emulated
// device in its own process (the dialog benchmark, the screenshot tool):
// the dialog built as the program builds it, and a hook that answers its
// modal boxes and file chooser without a person.
#pragma once

#include "kpUpdateDlg.h"

#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <functional>
#include <memory>

namespace harness {

// Re-runs the program under umockdev's preload when needed, arms the
// watchdog, and ends with `usage` (status 64) unless it was given `args`
// arguments.
void BeginProgram(int argc, char** argv, int args, const char* usage, unsigned watchdogSeconds);
// StartToolkit with a plain wxApp and asserts printed; ends the process
// when the toolkit does not start.
void StartProgramToolkit(int& argc, char** argv);

std::unique_ptr<kpUpdateDlg> MakeDialog();

// Answers every file dialog with `path` (made absolute, as the dialog
// reports it); hands each message box to
// `onBox`, whose result is the box's answer, or wxID_NONE to really show it.
class AnswerHook : public wxModalDialogHook {
 public:
  using BoxHandler = std::function<int(wxMessageDialog*)>;
  AnswerHook(const wxString& path, BoxHandler onBox);
  ~AnswerHook() override;
  // True once a file dialog could not be given the path (it was cancelled).
  bool PathRefused() const { return m_refused; }

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}

 private:
  wxString m_path;
  BoxHandler m_onBox;
  bool m_refused = false;
};

}  // namespace harness

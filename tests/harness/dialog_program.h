// What the dialog benchmark and the screenshot driver share: the toolkit
// started in-process, the dialog built as the program builds it, clicks,
// and a hook that answers the dialog's modal boxes without a person.
#pragma once

#include "kpUpdateDlg.h"

#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <functional>
#include <memory>

namespace dialogbench {

// The program's window style (see kpApp.cpp).
constexpr long kDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;

// The start of a program that shows the dialog over the emulated device
// in this process: it re-runs itself under umockdev's preload when needed,
// arms the watchdog, and ends with `usage` (status 64) unless it was given
// `args` arguments.
void BeginProgram(int argc, char** argv, int args, const char* usage, unsigned watchdogSeconds);

// Starts wx as a GUI application with accessibility off, asserts and log
// messages on stderr; ends the process when the toolkit does not start.
void StartToolkit(int& argc, char** argv);
void StopToolkit();

std::unique_ptr<kpUpdateDlg> MakeDialog();

// Sends the button's click event, as a click on it would.
void Click(wxWindow* dialog, int id);
// Processes events (idle events included) for about `ms` milliseconds.
void Pump(int ms);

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

}  // namespace dialogbench

#include "kpApp.h"

#include "kpUpdateDlg.h"

kpApp::~kpApp() {}

// No call to wxApp::OnInit: the program takes no command-line options. The
// toolkit's clean-up deletes the dialog.
bool kpApp::OnInit() {
  kpUpdateDlg* dialog = new kpUpdateDlg(NULL, wxID_ANY, wxDefaultPosition, wxDefaultSize, kpDialogStyle);
  if (dialog->IsUsable()) dialog->ShowModal();
  return false;
}

// Tests link the class without the program's entry point.
#ifndef KP_APP_NO_ENTRY
wxIMPLEMENT_APP(kpApp);
#endif

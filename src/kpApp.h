// The application object: it shows the update dialog modally and ends the
// program when the dialog's loop ends.
#pragma once

#include <wx/app.h>
#include <wx/toplevel.h>

// The style the program gives its dialog; tests and benchmarks that build
// the dialog themselves use it too.
constexpr long kpDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;

class kpApp : public wxApp {
 public:
  ~kpApp() override;
  // Runs the dialog and returns false, so the toolkit skips its main loop
  // and the process ends with its error status (255).
  bool OnInit() override;
};

// The yardstick for the program's start-up time and memory: a bare dialog
// with the same three buttons and gauge in the same sizers, shown the same
// way, with no device code and no icon. bench_dialog_startup runs it.
// Only for the program's window style: none of its code is linked in.
#include "kpApp.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/sizer.h>

namespace {

const int kBorder = 5;
const int kGaugeWidth = 200;
const int kGaugeRange = 100;

struct ButtonSpec {
  int id;
  const char* label;
  int flags;
};
const ButtonSpec kButtons[] = {{wxID_ANY, "Update", 0}, {wxID_ANY, "Info", wxLEFT}, {wxID_OK, "Exit", wxLEFT}};

class MinApp : public wxApp {
 public:
  // Like the program: the dialog runs modally, then false ends the process.
  bool OnInit() override {
    wxDialog* dialog =
        new wxDialog(nullptr, wxID_ANY, "Mirel Firmware Update", wxDefaultPosition, wxDefaultSize, kpDialogStyle);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    for (const ButtonSpec& b : kButtons)
      row->Add(new wxButton(dialog, b.id, b.label), 0, wxALIGN_CENTER_VERTICAL | b.flags, kBorder);
    top->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
    top->Add(new wxGauge(dialog, wxID_ANY, kGaugeRange, wxDefaultPosition, wxSize(kGaugeWidth, -1)), 0,
             wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    dialog->SetSizer(top);
    top->SetSizeHints(dialog);
    dialog->SetClientSize(top->CalcMin());
    dialog->Centre(wxBOTH);
    dialog->ShowModal();
    return false;
  }
};

}  // namespace

wxIMPLEMENT_APP(MinApp);

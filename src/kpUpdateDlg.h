// The program's one window: "Update", "Info" and "Exit" over a progress
// gauge. It owns the device link and the image buffer; an update writes one
// block per idle event so the window stays responsive.
#pragma once

#include "kpUpdateRules.h"
#include "kpUsbUpdateDevice.h"

#include <wx/dialog.h>

#include <cstdint>

class wxGauge;

// Control ids; "Exit" is wxID_OK so that the dialog's standard handling
// (and Escape) ends the modal loop.
enum {
  ID_UPDATE = 6000,
  ID_INFO = 6001,
  ID_GAUGE = 6002,
};

class kpUpdateDlg : public wxDialog {
 public:
  kpUpdateDlg(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style);
  ~kpUpdateDlg() override;

  // False, after telling the user, when the image buffer could not be
  // allocated: the dialog must then not be shown.
  bool IsUsable() const;

 private:
  void OnUpdateClick(wxCommandEvent& event);
  void OnInfoClick(wxCommandEvent& event);
  void OnUpdateUpdate(wxUpdateUIEvent& event);
  void OnIdle(wxIdleEvent& event);

  bool LoadImage();
  bool CheckAndErase();
  void ProgramBlock();
  void FinishRun(bool failed);
  void CloseConnection();

  wxGauge* m_gauge;
  kpUsbUpdateDevice m_device;
  int m_busy;        // 1 while a run is under way
  bool m_finishing;  // the run's last message box is up
  unsigned char* m_image;
  uint32_t m_imageLength;
  uint32_t m_offset;
  uint32_t m_baseAddress;
  kpImagePlan m_plan;  // what the checked image erases and programs

  DECLARE_EVENT_TABLE()
};

#include "kpUpdateDlg.h"

#include "encryption.h"
#include "kpPacedGauge.h"
#include "kpUpdateRules.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "mirel.xpm"

namespace {

// Device information block: byte 2 is 0xFF on a device without firmware,
// else a version text starts there.
const int kVersionOffset = 2;
const unsigned char kEmptyMarker = 0xFF;

// Layout.
const int kBorder = 5;
const int kGaugeWidth = 200;
const int kGaugeInitialRange = 100;

// Texts.
const char kCaption[] = "Mirel Firmware Update";
const char kLabelUpdate[] = "Update";
const char kLabelCancel[] = "Cancel";
const char kLabelInfo[] = "Info";
const char kLabelExit[] = "Exit";
const char kCaptionError[] = "Error";
const char kChooseFile[] = "Select new Firmware";
const char kFileWildcard[] = "Firmware (*dfu)|*dfu";
const char kTextEmpty[] = "Device empty";
const char kTextVersion[] = "Version on device: ";
const char kTextSerial[] = "\nSerial: %d";

// Boxes have no parent and the default position.
void ShowError(const wxString& text) {
  wxMessageBox(text, kCaptionError, wxICON_ERROR | wxCENTRE, NULL);
}

void ShowMessage(const wxString& text) {
  wxMessageBox(text, wxMessageBoxCaptionStr, wxOK | wxCENTRE, NULL);
}

}  // namespace

BEGIN_EVENT_TABLE(kpUpdateDlg, wxDialog)
EVT_BUTTON(ID_UPDATE, kpUpdateDlg::OnUpdateClick)
EVT_BUTTON(ID_INFO, kpUpdateDlg::OnInfoClick)
EVT_UPDATE_UI(ID_UPDATE, kpUpdateDlg::OnUpdateUpdate)
EVT_IDLE(kpUpdateDlg::OnIdle)
END_EVENT_TABLE()

kpUpdateDlg::kpUpdateDlg(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : m_gauge(NULL), m_busy(0), m_finishing(false), m_image(NULL), m_imageLength(0), m_offset(0), m_baseAddress(0) {
  Create(parent, id, kCaption, pos, size, style);
  SetIcon(wxIcon(mirel_xpm));

  wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
  wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(this, ID_UPDATE, kLabelUpdate), 0, wxALIGN_CENTER_VERTICAL, kBorder);
  row->Add(new wxButton(this, ID_INFO, kLabelInfo), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, kBorder);
  row->Add(new wxButton(this, wxID_OK, kLabelExit), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, kBorder);
  top->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);

  m_gauge =
      new kpPacedGauge(this, ID_GAUGE, kGaugeInitialRange, wxDefaultPosition, wxSize(kGaugeWidth, -1), wxGA_HORIZONTAL);
  top->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);

  SetSizer(top, true);
  SetAutoLayout(true);
  Layout();
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  SetClientSize(top->CalcMin());
  Centre(wxBOTH);

  m_image = new (std::nothrow) unsigned char[kImageMaxSize];
}

kpUpdateDlg::~kpUpdateDlg() {
  delete[] m_image;
}

bool kpUpdateDlg::IsUsable() const {
  if (m_image) return true;
  ShowError(kpTextNoMemory);
  return false;
}

// ----------------------------------------------------------------------------
// Info
// ----------------------------------------------------------------------------

void kpUpdateDlg::OnInfoClick(wxCommandEvent& WXUNUSED(event)) {
  if (m_busy) return;
  if (!m_device.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens)) {
    ShowError(kpOpenFailureText(m_device.LastFailure()));
    return;
  }
  const char* block = reinterpret_cast<const char*>(m_device.GetFirst128());
  if (static_cast<unsigned char>(block[kVersionOffset]) == kEmptyMarker) {
    ShowError(kTextEmpty);
  } else {
    // The text ends at the first NUL or at the end of the block.
    const char* version = block + kVersionOffset;
    const size_t length = strnlen(version, kpUsbUpdateDevice::INFO_BLOCK_SIZE - kVersionOffset);
    ShowMessage(kTextVersion + wxString::FromUTF8(version, length) +
                wxString::Format(kTextSerial, int(m_device.GetSerial())));
  }
  CloseConnection();
}

// ----------------------------------------------------------------------------
// Update: the click connects, reads, checks and erases; idle events program
// ----------------------------------------------------------------------------

void kpUpdateDlg::OnUpdateClick(wxCommandEvent& WXUNUSED(event)) {
  if (m_busy) {  // the button reads "Cancel"
    CloseConnection();
    return;
  }
  if (!m_device.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens)) {
    ShowError(kpOpenFailureText(m_device.LastFailure()));
    return;
  }
  if (LoadImage() && CheckAndErase())
    m_busy = 1;
  else
    CloseConnection();
}

namespace {

// The chosen path in the bytes the file calls take: the file system's
// encoding on POSIX, UTF-8 on Windows (where they turn it into UTF-16).
std::string PathBytes(const wxString& path) {
#ifdef __WINDOWS__
  return std::string(path.utf8_str());
#else
  return std::string(path.fn_str());
#endif
}

}  // namespace

// Reads the chosen file into m_image and checks its signature. False,
// after its message, when there is nothing to program.
bool kpUpdateDlg::LoadImage() {
  wxFileDialog chooser(this, kChooseFile, wxEmptyString, wxEmptyString, kFileWildcard,
                       wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (chooser.ShowModal() != wxID_OK) return false;
  const std::string path = PathBytes(chooser.GetPath());
  uint32_t length = 0;
  kpVerdict verdict;
  {
    // The program says what went wrong in its own box: nothing the
    // toolkit logs meanwhile may open another on top of it.
    wxLogNull quiet;
    verdict = kpReadImageFile(path.c_str(), m_image, &length, NULL);
  }
  // Read afresh for every run, so that a key or policy installed since
  // counts, and before the image is recognised: a refused file never
  // reaches the device.
  if (verdict == kpVerdict::Ok) verdict = kpCheckTrust(path, m_image, length, kpLoadTrust(kpTrustFolder())).verdict;
  // A file gone since it was chosen (Missing) is told like any other.
  if (verdict != kpVerdict::Ok) {
    ShowError(kpVerdictText(verdict));
    return false;
  }
  m_imageLength = length;
  m_offset = 0;
  m_gauge->SetRange(int(m_imageLength));
  m_gauge->SetValue(int(m_offset));
  return true;
}

bool kpUpdateDlg::CheckAndErase() {
  kpVerdict verdict = kpPrepareImage(m_image, m_imageLength, &m_plan);
  if (verdict == kpVerdict::Ok) {
    m_baseAddress = m_plan.baseAddress;
    verdict = kpCheckPlatform(m_plan, m_device.GetPlatform());
  }
  if (verdict != kpVerdict::Ok) {
    ShowError(kpVerdictText(verdict));
    return false;
  }
  if (kpEraseFor(m_device, m_plan) < 0) {
    ShowError(kpTextEraseFailed);
    return false;
  }
  return true;
}

void kpUpdateDlg::OnIdle(wxIdleEvent& event) {
  // A message box's own loop keeps sending idle events: the step that
  // shows the run's last box must not run again behind it.
  if (m_busy != 1 || m_finishing) return;
  if (m_offset < m_imageLength)
    ProgramBlock();
  else
    FinishRun(false);
  m_gauge->SetValue(int(std::min(m_offset, m_imageLength)));
  event.RequestMore(true);
}

void kpUpdateDlg::ProgramBlock() {
  if (kpProgramBlockAt(m_device, m_plan, m_image, m_offset) < 0) FinishRun(true);
  m_offset = kpNextBlock(m_offset);
}

// The box is shown while the connection is still open and the button still
// reads "Cancel"; the run ends once it is dismissed.
void kpUpdateDlg::FinishRun(bool failed) {
  m_finishing = true;
  if (failed)
    ShowError(kpTextProgramError);
  else
    ShowMessage(kpTextDone);
  m_finishing = false;
  CloseConnection();
}

void kpUpdateDlg::OnUpdateUpdate(wxUpdateUIEvent& event) {
  event.SetText(m_busy ? kLabelCancel : kLabelUpdate);
}

void kpUpdateDlg::CloseConnection() {
  m_device.Close();
  m_busy = 0;
}

// Answers the modal dialogs that the code under test opens, through
// wx/testing.h: wxTEST_DIALOG(code, expectations...) fails the test for a
// dialog that was not expected (and answers it instead of blocking) or an
// expected one that never came.
#pragma once

#include <gtest/gtest.h>

#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include <functional>
#include <ostream>

// Lets gtest print wxString values as text.
inline void PrintTo(const wxString& text, std::ostream* out) {
  *out << '"' << text.utf8_str().data() << '"';
}

class GTestModalHook : public wxTestingModalHook {
 public:
  GTestModalHook(const char* file, int line, const char* func)
      : wxTestingModalHook(file, line, func), m_file(file), m_line(line) {}

 protected:
  int Enter(wxDialog* dialog) override {
    const int answer = wxTestingModalHook::Enter(dialog);
    return answer == wxID_NONE ? wxID_CANCEL : answer;
  }
  void ReportFailure(const wxString& message) override { ADD_FAILURE_AT(m_file, m_line) << message; }

 private:
  const char* m_file;
  int m_line;
};

// A message box with this text, caption and icon and the single OK
// button. `whileShown` runs while the box is up.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
 public:
  ExpectBox(const wxString& text, const wxString& caption, long icon, std::function<void()> whileShown = {})
      : m_text(text), m_caption(caption), m_icon(icon), m_whileShown(std::move(whileShown)) {}

  // The two kinds of box the program shows.
  static ExpectBox Error(const wxString& text, std::function<void()> whileShown = {}) {
    return ExpectBox(text, "Error", wxICON_ERROR, std::move(whileShown));
  }
  static ExpectBox Message(const wxString& text, std::function<void()> whileShown = {}) {
    return ExpectBox(text, "Message", wxICON_INFORMATION, std::move(whileShown));
  }

 protected:
  int OnInvoked(wxMessageDialog* box) const override {
    EXPECT_EQ(box->GetMessage(), m_text);
    EXPECT_EQ(box->GetCaption(), m_caption);
    EXPECT_EQ(box->GetEffectiveIcon(), m_icon);
    EXPECT_EQ(box->GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES_NO), wxOK);
    if (m_whileShown) m_whileShown();
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return "message box \"" + m_text + "\""; }

 private:
  wxString m_text;
  wxString m_caption;
  long m_icon;
  std::function<void()> m_whileShown;
};

// The file dialog "Select new Firmware", answered with `path` (wxID_OK) or
// dismissed (wxID_CANCEL). `afterChoice` runs once the path is chosen,
// before the dialog returns.
class ChooseFile : public wxExpectModalBase<wxFileDialog, ChooseFile> {
 public:
  explicit ChooseFile(const wxString& path, std::function<void()> afterChoice = {})
      : m_path(path), m_answer(wxID_OK), m_afterChoice(std::move(afterChoice)) {}
  static ChooseFile Cancelled() {
    ChooseFile none{wxString()};
    none.m_answer = wxID_CANCEL;
    return none;
  }

 protected:
  int OnInvoked(wxFileDialog* dialog) const override;

 private:
  wxString m_path;
  int m_answer;
  std::function<void()> m_afterChoice;
};

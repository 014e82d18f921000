#include "gui_expect.h"

#include <wx/utils.h>

namespace {

// GTK takes a path set on its file chooser asynchronously: pump events
// until GetPath() reports it, at most this many rounds.
const int kPathRounds = 500;
const int kPathRoundMs = 10;

}  // namespace

int ChooseFile::OnInvoked(wxFileDialog* dialog) const {
  EXPECT_EQ(dialog->GetMessage(), "Select new Firmware");
  EXPECT_EQ(dialog->GetWildcard(), "Firmware (*dfu)|*dfu");
  EXPECT_TRUE(dialog->HasFlag(wxFD_OPEN));
  EXPECT_TRUE(dialog->HasFlag(wxFD_FILE_MUST_EXIST));
  EXPECT_NE(dialog->GetParent(), nullptr);
  if (m_answer != wxID_OK) return m_answer;
  dialog->SetPath(m_path);
  for (int i = 0; i < kPathRounds && dialog->GetPath() != m_path; ++i) {
    wxYield();
    wxMilliSleep(kPathRoundMs);
  }
  EXPECT_EQ(dialog->GetPath(), m_path);
  if (m_afterChoice) m_afterChoice();
  return m_answer;
}

/*
 * Checks the chooser's wording and flags even when the test cancels it, then gives it the path and
 * runs the test's follow-up while the dialog's caller is still waiting for the answer.
 */
#include "gui_expect.h"

#include "toolkit.h"

int ChooseFile::OnInvoked(wxFileDialog* dialog) const {
  EXPECT_EQ(dialog->GetMessage(), "Select new Firmware");
  EXPECT_EQ(dialog->GetWildcard(), "Firmware (*dfu)|*dfu");
  EXPECT_TRUE(dialog->HasFlag(wxFD_OPEN));
  EXPECT_TRUE(dialog->HasFlag(wxFD_FILE_MUST_EXIST));
  EXPECT_NE(dialog->GetParent(), nullptr);
  if (m_answer != wxID_OK) return m_answer;
  EXPECT_TRUE(harness::ChoosePath(dialog, m_path)) << "the file dialog did not take the path";
  if (m_afterChoice) m_afterChoice();
  return m_answer;
}

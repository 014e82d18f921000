/*
 * Keeps the value last set apart from the value drawn: SetValue stores it, then repaints or arms a
 * one-shot timer, whose handler goes through the same Repaint and so draws whatever is stored by
 * then.
 */
#include "kpPacedGauge.h"

#include <algorithm>

namespace {

const int kCatchUpTimer = 1;

}  // namespace

BEGIN_EVENT_TABLE(kpPacedGauge, wxGauge)
EVT_TIMER(kCatchUpTimer, kpPacedGauge::OnCatchUp)
END_EVENT_TABLE()

kpPacedGauge::kpPacedGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos, const wxSize& size,
                           long style)
    : wxGauge(parent, id, range, pos, size, style), m_value(0), m_catchUp(this, kCatchUpTimer) {}

int kpPacedGauge::GetValue() const {
  return m_value;
}

int kpPacedGauge::GetShownValue() const {
  return wxGauge::GetValue();
}

void kpPacedGauge::SetValue(int value) {
  m_value = value;
  if (value == GetShownValue()) return;
  const Clock::duration since = Clock::now() - m_repaintedAt;
  if (value == 0 || value >= GetRange() || since >= kRepaintInterval) {
    Repaint();
  } else if (!m_catchUp.IsRunning()) {
    // Rounded up, so that the wait asked for covers the rest of the interval: 150.4 ms after a
    // repaint 49.6 ms remain, which becomes 50.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kRepaintInterval - since);
    m_catchUp.StartOnce(std::max(1, int(wait.count())));
  }
}

void kpPacedGauge::SetRange(int range) {
  wxGauge::SetRange(range);
  m_value = std::min(m_value, range);
  Repaint();
}

void kpPacedGauge::Repaint() {
  m_catchUp.Stop();
  wxGauge::SetValue(m_value);
  m_repaintedAt = Clock::now();
}

void kpPacedGauge::OnCatchUp(wxTimerEvent&) {
  Repaint();
}

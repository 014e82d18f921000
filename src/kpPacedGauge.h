// The dialog's progress gauge. It takes every value at once (GetValue
// returns it) but repaints its bar at most once per kRepaintInterval. The
// dialog sets it after every 256-byte block, hundreds of times a second,
// and on GTK each repaint costs the GUI thread about a millisecond (layout
// and drawing, measured under Xvfb): time taken from the thread that sends
// the next block. The ends, 0 and the range, are shown at once.
#pragma once

#include <wx/gauge.h>
#include <wx/timer.h>

#include <chrono>

class kpPacedGauge : public wxGauge {
 public:
  // Five repaints a second keep the bar visibly moving at a cost of well
  // under 1 % of a run (bench/run-dialog).
  static constexpr std::chrono::milliseconds kRepaintInterval{200};

  kpPacedGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos, const wxSize& size, long style);

  // The value set last, whether the bar shows it yet or not.
  int GetValue() const override;
  // Shown at once if the last repaint is kRepaintInterval old, else when it
  // will be: the bar always catches up with the last value set.
  void SetValue(int value) override;
  // A new range is shown at once, with the value clamped to it.
  void SetRange(int range) override;

  // The value the bar shows now.
  int GetShownValue() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Repaint();
  void OnCatchUp(wxTimerEvent& event);

  int m_value;
  Clock::time_point m_repaintedAt;
  wxTimer m_catchUp;

  DECLARE_EVENT_TABLE()
};

// Plain Xlib helpers for driving the real program's windows from outside,
// shared by the process tests, the dialog benchmarks and the screenshot
// tool: finding the top-level windows on the screen, where they are, and
// closing one as its close box would.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace x11win {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level windows that are on screen now, bottom first.
std::vector<Window> ShownToplevels(Display* display);
std::string WindowTitle(Display* display, Window window);
// The process that owns `window` (_NET_WM_PID), or -1 when not set.
long WindowPid(Display* display, Window window);
ScreenRect WindowRect(Display* display, Window window);
// Moves the pointer to x, y on the screen. The toolkit's input simulator
// does this too, but asks the scale factor of a top-level window of this
// process, and complains when there is none.
void MovePointer(Display* display, int x, int y);
// Moves the pointer to the screen's top left corner, off every window, so
// that no button is drawn hovered.
inline void ParkPointer(Display* display) {
  MovePointer(display, 0, 0);
}
// A WM_DELETE_WINDOW message, as a window manager sends for the close box.
void SendClose(Display* display, Window window);

// A connection of our own to the X server of DISPLAY, for finding and
// closing another program's windows.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Ok() const { return m_display != nullptr; }
  Display* Connection() const { return m_display; }

  // The viewable top-level window with this title that is large enough to
  // be a dialog, or 0.
  Window Find(const std::string& title);
  // Waits until that window appears; 0 if it does not within `limit`.
  Window WaitFor(const std::string& title, std::chrono::milliseconds limit = kWaitLimit);
  ScreenRect Rect(Window window) { return WindowRect(m_display, window); }
  void Focus(Window window);
  // The colour of the screen at x, y.
  unsigned long Pixel(int x, int y);
  // What the close box does.
  void Close(Window window) { SendClose(m_display, window); }

  static constexpr std::chrono::milliseconds kWaitLimit{20000};

 private:
  Display* m_display;
};

}  // namespace x11win

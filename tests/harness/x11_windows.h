// Plain Xlib helpers for driving the real program's windows from outside,
// shared by the process tests, the dialog benchmarks and the screenshot
// driver: finding the top-level windows on the screen, where they are, and
// closing one as its close box would.
#pragma once

#include <X11/Xlib.h>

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
// Moves the pointer to the screen's top left corner, off every window, so
// that no button is drawn hovered.
void ParkPointer(Display* display);
// A WM_DELETE_WINDOW message, as a window manager sends for the close box.
void SendClose(Display* display, Window window);

}  // namespace x11win

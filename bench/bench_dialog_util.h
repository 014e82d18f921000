// Plain Xlib, process and arithmetic helpers shared by the dialog
// benchmarks and the screenshot driver: starting helper programs, finding
// the top-level windows on the screen, closing one as its close box would,
// and medians.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace dialogbench {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Starts `argv` with this process's environment less LD_PRELOAD: helper
// programs must not run under umockdev's preload. The child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv);
// Spawn and wait; true when the program exited with status 0.
bool Run(const std::vector<std::string>& argv);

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

double Median(std::vector<double> values);

// Ends the process with a message after `seconds`: a box that nobody
// answers must not hang a run.
void ArmWatchdog(unsigned seconds);

}  // namespace dialogbench

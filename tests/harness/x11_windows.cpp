/*
 * Finds, inspects and closes windows by asking the X server afresh on each call, so a result
 * describes only the moment it was read. The free functions work on a connection the caller
 * supplies, while Client owns one and builds on them: WaitFor repeats Find, which filters
 * ShownToplevels by width and title. Client's methods use the connection unchecked, so Ok must be
 * true before they are called.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <thread>

namespace x11win {
namespace {

// A window too small to be the dialog (GTK's client leader is 10 x 10).
constexpr int kLeastDialogWidth = 50;
constexpr auto kWaitRound = std::chrono::milliseconds(10);

}  // namespace

std::vector<Window> ShownToplevels(Display* display) {
  std::vector<Window> shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // Menus and tooltips set override_redirect, which keeps them out of the list.
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        !attributes.override_redirect)
      shown.push_back(children[i]);
  }
  if (children) XFree(children);
  return shown;
}

std::string WindowTitle(Display* display, Window window) {
  XTextProperty property;
  std::string title;
  if (XGetWMName(display, window, &property) && property.value) {
    // The bytes are taken without converting their encoding, so Find compares titles byte for
    // byte.
    title.assign(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
  }
  return title;
}

long WindowPid(Display* display, Window window) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, hence the cast to
  // unsigned long. A window without the property still gives Success but no items, which leaves
  // -1.
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data && items == 1 && format == 32)
    pid = long(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

ScreenRect WindowRect(Display* display, Window window) {
  ScreenRect rect;
  XWindowAttributes attributes;
  Window child = 0;
  if (XGetWindowAttributes(display, window, &attributes)) {
    // The attributes hold a position relative to the parent, so the window's own origin is
    // translated to the root instead: at 4, 24 inside a frame at 100, 50 it gives 104, 74, borders
    // aside.
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &rect.x, &rect.y, &child);
    rect.width = attributes.width;
    rect.height = attributes.height;
  }
  return rect;
}

void MovePointer(Display* display, int x, int y) {
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XFlush(display);
}

void SendClose(Display* display, Window window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

Client::Client() : m_display(XOpenDisplay(nullptr)) {}

Client::~Client() {
  if (m_display) XCloseDisplay(m_display);
}

Window Client::Find(const std::string& title) {
  for (Window w : ShownToplevels(m_display))
    if (WindowRect(m_display, w).width >= kLeastDialogWidth && WindowTitle(m_display, w) == title) return w;
  return 0;
}

Window Client::WaitFor(const std::string& title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The first look comes before the clock is checked, so even a limit of zero tries once.
  do {
    if (Window w = Find(title)) return w;
    std::this_thread::sleep_for(kWaitRound);
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

void Client::Focus(Window window) {
  // The window may be gone or not yet viewable by now; Xlib's own handler
  // would end the test for that.
  XErrorHandler saved = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
  // X errors arrive asynchronously: the round trip brings in one caused by the focus request while
  // the silent handler is still set.
  XSync(m_display, False);
  XSetErrorHandler(saved);
}

unsigned long Client::Pixel(int x, int y) {
  // Reading from the root window gives what is visible at that point, whichever window drew it.
  XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long pixel = image ? XGetPixel(image, 0, 0) : 0;
  if (image) XDestroyImage(image);
  return pixel;
}

}  // namespace x11win

// The toolkit for the programs that show the dialog in their own process
// (the GUI tests, the dialog benchmark, the screenshot tool): a private X
// server, wx started and stopped, clicks, event pumping, and the file
// chooser given a path.
#pragma once

#include "process_harness.h"

#include <wx/debug.h>
#include <wx/string.h>

#include <memory>
#include <string>

class wxApp;
class wxFileDialog;
class wxWindow;

namespace harness {

// Starts Xvfb on a free display with this screen ("WxHxDEPTH") and sets
// `*display` (":N"); null when it did not start. The server runs without
// umockdev's preload and dies with this process.
std::unique_ptr<Child> StartPrivateXServer(const char* screen, std::string* display);
// Ends it, letting it clean up its display's lock and socket.
void StopPrivateXServer(std::unique_ptr<Child>& server);

// Starts wx with `app` as the application object (without one wx would set
// up a console application), accessibility off, GTK's settings in memory,
// wx asserts to `onAssert` and its log messages on stderr rather than in a
// box of their own. False when the toolkit did not start.
bool StartToolkit(wxApp* app, int& argc, char** argv, wxAssertHandler_t onAssert);
void StopToolkit();

// Sends the button's click event, as a click on it would.
void Click(wxWindow* parent, int id);
// Processes events (idle events included) for about `ms` milliseconds.
void Pump(int ms);
// Sets the file chooser's path and waits until GTK, which takes it
// asynchronously, reports it; false when it never did.
bool ChoosePath(wxFileDialog* chooser, const wxString& path);

}  // namespace harness

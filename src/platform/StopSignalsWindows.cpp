#include "platform/StopSignals.h"

#include <windows.h>

namespace platform {

namespace {

// The console calls one handler for the whole process, so it needs to find
// the one StopSignals that main made.
std::atomic<StopSignals*> g_stop{nullptr};

}  // namespace

struct StopSignals::Watch {
  static BOOL WINAPI Handle(DWORD event) {
    StopSignals* stop = g_stop.load();
    if (stop == nullptr) return FALSE;
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        stop->Raise();
        return TRUE;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process as soon as this returns: hold it here so
        // that the run stops at its next block and main returns its status,
        // which ends the process with this thread in it.
        stop->Raise();
        Sleep(INFINITE);
        return TRUE;
      default:
        return FALSE;
    }
  }
};

StopSignals::StopSignals() {
  g_stop.store(this);
  SetConsoleCtrlHandler(&Watch::Handle, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(&Watch::Handle, FALSE);
  g_stop.store(nullptr);
}

}  // namespace platform

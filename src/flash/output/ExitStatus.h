// The exit statuses of mirel-flash (sysexits), and which one each outcome
// of the shared run rules and of opening a device gives.
#pragma once

#include "kpUpdateRules.h"

namespace flash {

class PoolError;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;         // bad command line
constexpr int kExitImageRefused = 65;  // not an image, too big, range, other platform, digest or signature
constexpr int kExitNoFile = 66;        // file missing or unreadable
constexpr int kExitNoDevice = 69;      // no device, none with that serial, wait ran out
constexpr int kExitSystem = 71;        // no memory for the image
constexpr int kExitCantCreate = 73;    // the --log file cannot be opened
constexpr int kExitDeviceFailed = 74;  // erase or program failed, device went away
constexpr int kExitRecordLost = 74;    // the --log file could not be written
constexpr int kExitOutputLost = 74;    // standard output could not be written
constexpr int kExitBusy = 75;          // device in use by another program
constexpr int kExitDenied = 77;        // access to the device denied
constexpr int kExitInterrupted = 130;  // SIGINT, SIGTERM or SIGHUP

int StatusFor(kpVerdict verdict);
int StatusFor(kpUsbDevice::Failure failure);
// Every command's status for a failed pool step: the one place that says.
int StatusFor(const PoolError& error);

}  // namespace flash

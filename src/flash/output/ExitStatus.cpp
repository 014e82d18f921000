/*
 * Maps the verdict on an image file and the failure to open a device to the program's exit
 * statuses, one overload for each, so that commands need not choose a number themselves.
 */
#include "output/ExitStatus.h"

namespace flash {

int StatusFor(kpVerdict verdict) {
  switch (verdict) {
    case kpVerdict::Ok:
      return kExitOk;
    case kpVerdict::Missing:
    case kpVerdict::Unreadable:
      return kExitNoFile;
    case kpVerdict::TooBig:
    case kpVerdict::Wrong:
    case kpVerdict::OtherPlatform:
    case kpVerdict::Unsigned:
    case kpVerdict::BadSignature:
      return kExitImageRefused;
  }
  // Reached only by a value outside the listed verdicts, which then counts as a refused image, not
  // as success.
  return kExitImageRefused;
}

int StatusFor(kpUsbDevice::Failure failure) {
  switch (failure) {
    case kpUsbDevice::Failure::None:
      return kExitOk;
    case kpUsbDevice::Failure::AccessDenied:
    case kpUsbDevice::Failure::NoDriver:
      return kExitDenied;
    case kpUsbDevice::Failure::Busy:
      return kExitBusy;
    case kpUsbDevice::Failure::NoDevice:
    case kpUsbDevice::Failure::NoConfiguration:
    case kpUsbDevice::Failure::NoReply:
      return kExitNoDevice;
  }
  return kExitNoDevice;
}

}  // namespace flash

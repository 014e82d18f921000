// station FILE: the file read and checked once, then every board plugged in
// programmed once, until stopped. Returns the exit status.
#pragma once

#include "output/Output.h"
#include "platform/StopSignals.h"
#include "run/Request.h"

namespace flash {

int RunStation(const Options& options, Output& output, const platform::StopSignals& stop);

}  // namespace flash

// The commands of mirel-flash. Each returns the exit status.
#pragma once

#include "cli/Options.h"
#include "output/Output.h"
#include "platform/StopSignals.h"
#include "station/Station.h"

namespace flash {

using platform::StopSignals;

int RunList(const Options& options, Output& output, const StopSignals& stop);
int RunInfo(const Options& options, Output& output, const StopSignals& stop);
int RunInspect(const Options& options, Output& output);
int RunUpdate(const Options& options, Output& output, const StopSignals& stop);
int RunSetSerial(const Options& options, Output& output, const StopSignals& stop);
// pool create, show, free and retire.
int RunPool(const Options& options, Output& output);

}  // namespace flash

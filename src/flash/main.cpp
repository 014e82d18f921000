// mirel-flash: the command-line updater, on the same run rules as the
// dialog.
#include "Commands.h"
#include "ExitStatus.h"
#include "Options.h"
#include "Output.h"
#include "StopSignals.h"
#include "Text.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  // First, so that every thread started later keeps the stop signals blocked.
  flash::StopSignals stop;
  // A reader that goes away must not end the program in the middle of a run.
  std::signal(SIGPIPE, SIG_IGN);
  flash::Output output(flash::TakeStandardOutput(), stderr);

  const flash::ParsedCommandLine parsed = flash::ParseCommandLine(argc, argv);
  switch (parsed.kind) {
    case flash::ParsedCommandLine::Kind::Show:
      output.Line(parsed.text.substr(0, parsed.text.find_last_not_of('\n') + 1));
      return output.OutputLost() ? flash::kExitOutputLost : flash::kExitOk;
    case flash::ParsedCommandLine::Kind::Error:
      output.SetJson(parsed.json);
      return output.Fail(flash::kExitUsage, flash::Printable(parsed.text));  // it may quote any argument
    case flash::ParsedCommandLine::Kind::Run:
      break;
  }
  const flash::Options& options = parsed.options;
  output.SetJson(options.json);
  int status = flash::kExitUsage;
  switch (options.command) {
    case flash::Command::List:
      status = flash::RunList(options, output, stop);
      break;
    case flash::Command::Info:
      status = flash::RunInfo(options, output, stop);
      break;
    case flash::Command::Inspect:
      status = flash::RunInspect(options, output);
      break;
    case flash::Command::Update:
      return flash::RunUpdate(options, output, stop);  // the devices' outcome counts
    case flash::Command::Station:
      return flash::RunStation(options, output, stop);
  }
  // What list, info and inspect print is all they do: output lost is a failure.
  if (status == flash::kExitOk && output.OutputLost()) {
    output.Message("cannot write to standard output");
    return flash::kExitOutputLost;
  }
  return status;
}

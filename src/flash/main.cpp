// mirel-flash: the command-line updater, on the same run rules as the
// dialog.
#include "Commands.h"
#include "ExitStatus.h"
#include "Options.h"
#include "Output.h"
#include "StopSignals.h"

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
      return flash::kExitOk;
    case flash::ParsedCommandLine::Kind::Error:
      output.SetJson(parsed.json);
      return output.Fail(flash::kExitUsage, parsed.text);
    case flash::ParsedCommandLine::Kind::Run:
      break;
  }
  const flash::Options& options = parsed.options;
  output.SetJson(options.json);
  switch (options.command) {
    case flash::Command::List: return flash::RunList(options, output, stop);
    case flash::Command::Info: return flash::RunInfo(options, output, stop);
    case flash::Command::Inspect: return flash::RunInspect(options, output);
    case flash::Command::Update: return flash::RunUpdate(options, output, stop);
  }
  return flash::kExitUsage;
}

// mirel-flash: the command-line updater, on the same run rules as the
// dialog.
#include "cli/Commands.h"
#include "run/Devices.h"
#include "output/ExitStatus.h"
#include "cli/Options.h"
#include "output/Output.h"
#include "platform/CommandLine.h"
#include "platform/StandardStreams.h"
#include "platform/StopSignals.h"
#include "output/Text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// list, info, inspect and help: what they print is all they do, so output
// that could not be written is their failure.
int Told(flash::Output& output, int status) {
  // The reader of standard output has gone (list | head -1): end as other
  // programs end then, without a word.
  if (output.ReaderGone()) platform::EndAsReaderGone();
  if (status == flash::kExitOk && output.OutputLost()) {
    output.Message("cannot write to standard output");
    return flash::kExitOutputLost;
  }
  return status;
}

// update: the devices' outcome counts, and no device is stopped for output
// that could not be written; it is said, and it turns success into failure.
int Updated(flash::Output& output, int status) {
  if (!output.OutputLost()) return status;
  output.Message(flash::Format("cannot write to standard output: %lu %s lost", output.LinesLost(),
                               output.Json() ? "JSON lines" : "lines"));
  return status == flash::kExitOk ? flash::kExitOutputLost : status;
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that every thread started later keeps the stop signals blocked.
  flash::StopSignals stop;
  // A reader that goes away must not end the program in the middle of a run,
  // nor a file-size limit reached by the record or by output sent to a file.
  platform::KeepRunningWhenOutputFails();
  flash::Output output(flash::TakeStandardOutput(), stderr);

  const std::vector<std::string> arguments = platform::Arguments(argc, argv);
  std::vector<const char*> words;
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  words.push_back(nullptr);
  const flash::ParsedCommandLine parsed = flash::ParseCommandLine(static_cast<int>(arguments.size()), words.data());
  switch (parsed.kind) {
    case flash::ParsedCommandLine::Kind::Show:
      output.Line(parsed.text.substr(0, parsed.text.find_last_not_of('\n') + 1));
      return Told(output, flash::kExitOk);
    case flash::ParsedCommandLine::Kind::Error:
      output.SetJson(parsed.json);
      return output.Fail(flash::kExitUsage, parsed.text);
    case flash::ParsedCommandLine::Kind::Run:
      break;
  }
  const flash::Options& options = parsed.options;
  output.SetJson(options.json);
  flash::ShowLinkDiagnostics(options.verbose ? &output : nullptr);
  switch (options.command) {
    case flash::Command::List:
      return Told(output, flash::RunList(options, output, stop));
    case flash::Command::Info:
      return Told(output, flash::RunInfo(options, output, stop));
    case flash::Command::Inspect:
      return Told(output, flash::RunInspect(options, output));
    case flash::Command::Update:
      return Updated(output, flash::RunUpdate(options, output, stop));
    case flash::Command::Station:
      return Updated(output, flash::RunStation(options, output, stop));
    case flash::Command::SetSerial:
      return Updated(output, flash::RunSetSerial(options, output, stop));
    case flash::Command::PoolCreate:
    case flash::Command::PoolShow:
    case flash::Command::PoolFree:
      return Told(output, flash::RunPool(options, output));
  }
  return flash::kExitUsage;
}

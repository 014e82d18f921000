// pool create, pool show, pool free and pool retire: a pool of serial
// numbers made, told and mended. They touch no device.
#include "cli/Commands.h"

#include "output/ExitStatus.h"
#include "run/Numbering.h"
#include "pool/SerialPool.h"
#include "output/Text.h"

namespace flash {

namespace {

// The pool is made before anything is printed, so a PoolError thrown by CreateSerialPool leaves no
// success message behind and goes to the handler in RunPool. The figures reported are worked out
// from the options, not read back from the pool.
int Create(const Options& options, Output& output) {
  CreateSerialPool(options.pool, options.firstSerial, options.lastSerial);
  // Both ends belong to the range, hence the + 1: 100 to 199 gives 100 numbers, and equal ends
  // give 1. The sum is unsigned, so it relies on lastSerial not being below firstSerial; otherwise
  // it would wrap to a huge count.
  const unsigned count = unsigned{options.lastSerial} - options.firstSerial + 1;
  const std::string shown = PoolDisplayName(options.pool);
  if (output.Json())
    output.Event(Json{{"event", "pool"},
                      {"pool", shown},
                      {"free", count},
                      {"reserved", 0},
                      {"retired", 0},
                      {"assigned", 0},
                      {"failed", 0}});
  else
    output.Line(Format("Pool %s made: serial numbers %u to %u, %u free", Printable(shown).c_str(),
                       unsigned{options.firstSerial}, unsigned{options.lastSerial}, count));
  return kExitOk;
}

// Takes the standing once and prints everything from that one result, so the totals and the
// numbers listed under them come from the same reading.
int Show(const Options& options, Output& output) {
  const PoolStanding standing = OpenSerialPool(options.pool)->Show();
  const std::string shown = PoolDisplayName(options.pool);
  if (output.Json()) {
    output.Event(Json{{"event", "pool"},
                      {"pool", shown},
                      {"free", standing.free},
                      {"reserved", standing.reserved},
                      {"retired", standing.retired},
                      {"assigned", standing.assigned},
                      {"failed", standing.failed}});
    // The totals come first, then one event for each entry in standing.out; when that is empty,
    // the pool event stands alone.
    for (const PoolNumber& number : standing.out)
      output.Event(Json{{"event", "number"},
                        {"serial", number.serial},
                        {"state", number.state},
                        {"host", number.host},
                        {"port", number.port},
                        {"time", number.time}});
    return kExitOk;
  }
  output.Line(Format("Pool %s: %u free, %u reserved, %u retired, %u assigned, %u failed", Printable(shown).c_str(),
                     standing.free, standing.reserved, standing.retired, standing.assigned, standing.failed));
  // State is padded to 8 columns on the right and the serial to 5 on the left, so serial 42 is
  // printed after three spaces and the rows line up.
  for (const PoolNumber& number : standing.out)
    output.Line(Format("%-8s %5u  host %s  port %s  since %s", number.state.c_str(), unsigned{number.serial},
                       Printable(number.host).c_str(), Printable(number.port).c_str(), Printable(number.time).c_str()));
  return kExitOk;
}

// The number to act on comes in newSerial. The confirmation follows the change, so a throw from
// the pool means none is printed.
int Free(const Options& options, Output& output) {
  OpenSerialPool(options.pool)->Free(options.newSerial);
  const std::string shown = PoolDisplayName(options.pool);
  if (output.Json())
    output.Event(Json{{"event", "freed"}, {"pool", shown}, {"serial", options.newSerial}});
  else
    output.Line(Format("Serial number %u is free again in %s", unsigned{options.newSerial}, Printable(shown).c_str()));
  return kExitOk;
}

int Retire(const Options& options, Output& output) {
  OpenSerialPool(options.pool)->Retire(options.newSerial);
  const std::string shown = PoolDisplayName(options.pool);
  if (output.Json())
    output.Event(Json{{"event", "retired"}, {"pool", shown}, {"serial", options.newSerial}});
  else
    output.Line(Format("Serial number %u is retired in %s: it is never handed out again", unsigned{options.newSerial},
                       Printable(shown).c_str()));
  return kExitOk;
}

}  // namespace

// Turns a PoolError from any of the four commands into an exit status; other exceptions pass
// through to the caller.
int RunPool(const Options& options, Output& output) {
  try {
    switch (options.command) {
      case Command::PoolCreate:
        return Create(options, output);
      case Command::PoolShow:
        return Show(options, output);
      case Command::PoolFree:
        return Free(options, output);
      case Command::PoolRetire:
        return Retire(options, output);
      default:
        break;
    }
  } catch (const PoolError& error) {
    return FailForPool(output, error);
  }
  // Reached only through the default case, when the command is not one of the four pool commands.
  return kExitUsage;
}

}  // namespace flash

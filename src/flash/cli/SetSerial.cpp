// set-serial: one device, chosen as for info, given a serial number with
// set-info and read back from a new connection.
#include "cli/Commands.h"
#include "cli/OptionTable.h"

#include "output/ExitStatus.h"
#include "run/ProductionRecord.h"
#include "run/Selection.h"
#include "run/SerialWrite.h"
#include "output/Text.h"

namespace flash {

namespace {

// In a dry run "serial" still carries the requested number, and the added "dry_run" field is what
// tells a reader that the board keeps "serial_before".
Json SerialEvent(const std::string& port, uint16_t before, uint16_t number, bool dryRun) {
  Json event{{"event", "serial"}, {"port", port}, {"serial_before", before}, {"serial", number}};
  if (dryRun) event["dry_run"] = true;
  return event;
}

// The record line: the serial the board holds now (null when that is not
// known), the one it had, and the outcome.
Json SerialRecord(const std::string& port, uint16_t before, std::optional<uint16_t> now, int status,
                  const std::string& message, bool dryRun) {
  Json line{{"time", UtcNow()}, {"host", HostName()}, {"port", port}};
  line["serial"] = now ? Json(*now) : Json(nullptr);
  line["serial_before"] = before;
  line["status"] = status;
  line["message"] = message;
  if (dryRun) line["dry_run"] = true;
  return line;
}

}  // namespace

int RunSetSerial(const Options& options, Output& output, const StopSignals& stop) {
  ProductionRecord record;
  // The record is opened before a device is chosen, so a log that cannot be opened ends the
  // command with nothing sent.
  if (!options.logFile.empty() && !record.Open(options.logFile))
    return output.Fail(kExitCantCreate, kTextRecordNotOpened, record.Error());
  Choice choice = ChooseDevice(WantedBy(options, DevicePickers(options.command)), stop);
  if (choice.status == kExitInterrupted) return output.Fail(kExitInterrupted, kTextInterrupted, "nothing was sent");
  if (choice.status != kExitOk) return output.Fail(choice.status, choice.text, choice.context, choice.port);
  // Read before the write and kept as a copy: the record, the event and the messages all need the
  // old serial after the board may have taken the new one.
  const BoardInfo before = InfoOf(*choice.device);
  // A reference into `choice`, which must therefore stay alive and unchanged until the function
  // returns.
  const kpUsbDevice::Location& place = choice.record.where;
  const uint16_t number = options.newSerial;
  int status = kExitOk;
  std::string message, context;
  std::optional<uint16_t> now;
  if (options.dryRun) {
    message = Format("Dry run: would send set-info to the device at %s (serial %u): the 16 bytes %s, then serial %u",
                     place.port.c_str(), unsigned{before.serial}, HeadHex(before).c_str(), unsigned{number});
    // Nothing is sent in a dry run, so the board still holds its old serial. With 7 on the board
    // and 9 requested, the record says 7 for both "serial" and "serial_before".
    now = before.serial;
    choice.device->Close();
  } else if (stop.Requested()) {
    // The last look at the stop signals: WriteSerial is not given `stop`, so a request arriving
    // later does not reach it. This return leaves no record line.
    return output.Fail(kExitInterrupted, kTextInterrupted, "nothing was sent");
  } else {
    const SerialWrite write = WriteSerial(*choice.device, place, number);
    if (write.stored) {
      now = number;
      message = Format("Serial number %u stored on the device at %s (it was %u)", unsigned{number}, place.port.c_str(),
                       unsigned{before.serial});
    } else {
      // `now` stays empty here, which the record shows as null: after a failed write the board's
      // serial is not taken for either number.
      status = kExitDeviceFailed;
      message = kTextSerialNotStored;
      context = write.context;
    }
  }
  // Dry run, stored serial and failed write all reach this one append, while the early returns
  // above write no record. The context is folded into the message because the record has no field
  // of its own for it.
  if (!record.Append(
          SerialRecord(place.port, before.serial, now, status, WithContext(message, context), options.dryRun))) {
    output.Message(WithContext(kTextRecordLost, record.Error()));
    if (status == kExitOk) status = kExitRecordLost;
  }
  if (status == kExitDeviceFailed) return output.Fail(status, message, context, place.port);
  if (output.Json())
    output.Event(SerialEvent(place.port, before.serial, number, options.dryRun));
  else
    output.Line(message);
  return status;
}

}  // namespace flash

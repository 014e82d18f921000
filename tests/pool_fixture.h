// The serial pool as the tests see it: made by the real mirel-flash, read
// straight from its SQLite file.
#pragma once

#include "test_flash_fixture.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace flashtest {

constexpr uint16_t kUnassigned = 0xFFFF;  // a board without a number, as boards leave their maker

// One number of the pool as its row holds it.
struct PoolRow {
  std::string state, host, port, time, sha256;
  std::optional<int64_t> serialBefore;
};
// Every row, by serial; a test failure when the file cannot be read.
std::map<int, PoolRow> PoolRows(const std::string& path);
// How many rows are in `state`.
size_t CountIn(const std::map<int, PoolRow>& rows, const std::string& state);

// `mirel-flash pool create PATH FIRST-LAST`, which must succeed.
void CreatePool(const std::string& path, int first, int last);

// Bytes 0-15 of the emulated device's information reply, as --info-head
// takes them and as set-info must carry them back.
extern const char kHeadHex[];
std::vector<uint8_t> HeadBytes();
// The payload set-info must carry: the head, the number, 0xFF after.
std::vector<uint8_t> SetInfoPayload(uint16_t number);

constexpr uint64_t kSetInfo = 6;  // its frame code as the log shows it

// The board got the whole image in one run, then `number` by set-info on a
// connection of its own, read back on another, and nothing else.
void ExpectNumbered(const std::vector<mirel::reports::LogLine>& frames, const mirel::reports::Ranges& dump,
                    const std::vector<uint8_t>& image, uint16_t number);

// The serials each set-info frame carried, in order.
std::vector<uint16_t> SetInfoSerials(const std::vector<mirel::reports::LogLine>& frames);

// The pool's rows as the test reads them: from the file, or from the server.
using RowsOf = std::function<std::map<int, PoolRow>()>;

class NumberingTest : public FlashTest {
 protected:
  // A station numbering a blank board from `pool` (numbers 5000 to 5003)
  // is killed (SIGKILL) once set-info has reached the board, before the
  // pool was told. Then, a person having retired the number first when
  // `retire`, the same board comes back holding the number: it settles it,
  // takes no other, and says so in its record; and once more, when it
  // already has it. What the pool holds (`rows`) is checked at each step.
  void ExpectACrashAfterSetInfoSettled(const std::string& pool, const RowsOf& rows, bool retire);
};

}  // namespace flashtest

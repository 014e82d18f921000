#include "pool_fixture.h"

#include <sqlite3.h>

namespace flashtest {

const char kHeadHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::vector<uint8_t> HeadBytes() {
  std::vector<uint8_t> head;
  for (int i = 0; i < 16; ++i) head.push_back(uint8_t(0xA0 + i));
  return head;
}

std::vector<uint8_t> SetInfoPayload(uint16_t number) {
  std::vector<uint8_t> payload = HeadBytes();
  payload.push_back(uint8_t(number));
  payload.push_back(uint8_t(number >> 8));
  payload.resize(256, 0xFF);
  return payload;
}

std::vector<uint16_t> SetInfoSerials(const std::vector<mirel::reports::LogLine>& frames) {
  std::vector<uint16_t> serials;
  for (const mirel::reports::LogLine& frame : frames) {
    if (frame.Number("code") != kSetInfo) continue;
    const std::vector<uint8_t> payload = frame.Payload();
    serials.push_back(payload.size() >= 18 ? uint16_t(payload[16] | payload[17] << 8) : 0);
  }
  return serials;
}

void ExpectNumbered(const std::vector<mirel::reports::LogLine>& frames, const mirel::reports::Ranges& dump,
                    const std::vector<uint8_t>& image, uint16_t number) {
  const size_t blocks = (image.size() + kBlock - 1) / kBlock;
  const size_t run = 2 + blocks;  // information, erase, the blocks
  ASSERT_EQ(frames.size(), run + 3) << "the run, then information, set-info and information";
  ExpectRunUpTo(std::vector<mirel::reports::LogLine>(frames.begin(), frames.begin() + run), image, blocks);
  EXPECT_EQ(dump, Programmed(image));
  EXPECT_EQ(frames[run].Number("code"), kGetInfo);
  EXPECT_EQ(frames[run + 1].Number("code"), kSetInfo);
  EXPECT_EQ(frames[run + 1].Payload(), SetInfoPayload(number));
  EXPECT_EQ(frames[run + 2].Number("code"), kGetInfo);
}

std::map<int, PoolRow> PoolRows(const std::string& path) {
  std::map<int, PoolRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* rowsOf = nullptr;
  const char* sql = "SELECT serial, state, host, port, time, serial_before, image_sha256 FROM mirel_serials";
  if (sqlite3_prepare_v2(db, sql, -1, &rowsOf, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
  auto text = [&rowsOf](int column) {
    const unsigned char* t = sqlite3_column_text(rowsOf, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (rowsOf != nullptr && sqlite3_step(rowsOf) == SQLITE_ROW) {
    PoolRow row{text(1), text(2), text(3), text(4), text(6), std::nullopt};
    if (sqlite3_column_type(rowsOf, 5) != SQLITE_NULL) row.serialBefore = sqlite3_column_int64(rowsOf, 5);
    rows[sqlite3_column_int(rowsOf, 0)] = row;
  }
  sqlite3_finalize(rowsOf);
  sqlite3_close(db);
  return rows;
}

size_t CountIn(const std::map<int, PoolRow>& rows, const std::string& state) {
  size_t n = 0;
  for (const auto& [serial, row] : rows) n += row.state == state ? 1 : 0;
  return n;
}

void CreatePool(const std::string& path, int first, int last) {
  const harness::Outcome o =
      harness::RunProgram({MIREL_FLASH, "pool", "create", path, std::to_string(first) + "-" + std::to_string(last)});
  ASSERT_EQ(o.status, kDone) << o.err;
}

}  // namespace flashtest

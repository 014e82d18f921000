// A line: four stations at once, each a mirel-flash process under an
// emulator of its own whose boards arrive over time, all numbering from one
// pool, on a PostgreSQL server or in one SQLite file the four share. No
// number reaches two boards; the pool, the records, the JSON results and
// what each board received agree.
#include "server_pool.h"

#include <csignal>
#include <memory>
#include <set>

namespace flashtest {
namespace {

constexpr char kDatabase[] = "line";
constexpr int kStations = 4;
// Each station has two sockets; a second board goes into each once the
// first was numbered and taken out.
constexpr int kBoards = 4;
constexpr int kFirst = 7000;
constexpr int kSpare = 2;  // numbers the line never needs
constexpr int kNumbers = kStations * kBoards + kSpare;
constexpr auto kGenerous = std::chrono::minutes(2);  // never reached unless it is broken

enum class Backend { kSqlite, kPostgres };

class FlashLine : public FlashTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    FlashTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam() == Backend::kSqlite) {
      m_pool = Path("line.pool");
      return;
    }
    m_pool = StartServerPool(m_cluster, m_folder, kDatabase);
    ASSERT_FALSE(m_pool.empty()) << "the PostgreSQL server did not start";
  }
  void TearDown() override {
    m_cluster.reset();
    FlashTest::TearDown();
  }

  std::map<int, PoolRow> Rows() const { return m_cluster ? ServerPoolRows(*m_cluster, kDatabase) : PoolRows(m_pool); }

  std::unique_ptr<pgtest::Cluster> m_cluster;
  std::string m_pool;
};

// Station s's boards sit at the ports of hub s + 1, so that a port names
// its station as well.
std::string PortOf(int station, int board) {
  return "1-" + std::to_string(station + 1) + "." + std::to_string(board % 2 + 1);
}

Args Timeline(int station) {
  std::string ports;
  for (int k = 0; k < kBoards; ++k) ports += (k ? "," : "") + PortOf(station, k);
  Args timeline = {"--ports", ports, "--info-head", kHeadHex};
  for (int k = 0; k < kBoards; ++k) {
    const std::string board = std::to_string(k);
    timeline = With(timeline, {"--for", board, "--serial", "0xFFFF", "--for", board, "--leave-after-read-back", "20"});
    if (k >= 2) timeline = With(timeline, {"--for", board, "--appear-after", "1"});
  }
  return timeline;
}

// The results on the station's standard output so far.
std::vector<json> Results(const std::string& out) {
  std::vector<json> results;
  for (const std::string& line : harness::Lines(harness::Slurp(out))) {
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "result") results.push_back(event);
  }
  return results;
}

size_t Programmed(const std::vector<json>& results) {
  size_t n = 0;
  for (const json& result : results) n += result.value("status", -1) == kDone ? 1 : 0;
  return n;
}

using Numbered = std::set<std::pair<std::string, int>>;  // port, serial

TEST_P(FlashLine, FourStationsSharingOnePoolNeverHandOutANumberTwice) {
  const std::vector<uint8_t> image = MakeImage(4 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string record = Path("line.jsonl");  // the line's one record
  CreatePool(m_pool, kFirst, kFirst + kNumbers - 1);
  if (HasFatalFailure()) return;

  std::vector<std::unique_ptr<harness::Child>> stations;
  auto file = [this](int s, const char* what) { return Path("station" + std::to_string(s) + what); };
  for (int s = 0; s < kStations; ++s) {
    Args line = With({MIREL_EMULATOR, "--log", file(s, ".log"), "--dump", file(s, ".dump")}, Timeline(s));
    line = With(line, {"--", MIREL_FLASH, "--json", "--log", record, "--serials", m_pool, "station", path});
    stations.push_back(std::make_unique<harness::Child>(line, file(s, ".out"), file(s, ".err")));
    ASSERT_TRUE(stations.back()->Started());
  }
  // Until each station has programmed its boards, or one has failed on a
  // board; then it is stopped as an operator stops one. A board caught
  // while the emulator plugs it in may have a result of its own (nothing
  // sent to it), so results are not counted.
  for (int s = 0; s < kStations; ++s) {
    SCOPED_TRACE("station " + std::to_string(s));
    std::vector<json> results;
    auto settled = [&] {
      results = Results(file(s, ".out"));
      for (const json& result : results)
        if (result.value("status", -1) != kDone && result.value("bytes", -1) != 0) return true;
      return Programmed(results) >= kBoards;
    };
    ASSERT_TRUE(WaitUntil(*stations[s], settled)) << harness::Slurp(file(s, ".err"));
    ASSERT_EQ(Programmed(results), size_t(kBoards)) << json(results).dump(1) << harness::Slurp(file(s, ".err"));
  }
  for (auto& station : stations) station->Signal(SIGINT);

  Numbered boards, reported;  // as the boards received them, as the stations said
  std::string sha256;
  size_t results = 0;
  for (int s = 0; s < kStations; ++s) {
    SCOPED_TRACE("station " + std::to_string(s));
    EXPECT_EQ(stations[s]->Wait(kGenerous), kInterrupted) << harness::Slurp(file(s, ".err"));
    const std::vector<json> events = JsonLines(harness::Slurp(file(s, ".out")));
    ASSERT_FALSE(events.empty());
    sha256 = events.front().value("sha256", "");
    EXPECT_EQ(events.back().value("event", ""), "summary");
    EXPECT_EQ(events.back().value("programmed", -1), kBoards);
    for (const json& result : EventsOf(events, "result")) {
      ++results;
      if (result.value("status", -1) != kDone) {
        EXPECT_EQ(result.value("bytes", -1), 0) << "only a board that could not be opened: " << result.dump();
        continue;
      }
      EXPECT_EQ(result.value("serial_before", -1), kUnassigned) << result.dump();
      EXPECT_TRUE(reported.emplace(result.value("port", ""), result.value("serial", -1)).second) << result.dump();
    }
    for (int k = 0; k < kBoards; ++k) {
      SCOPED_TRACE("board " + std::to_string(k));
      const std::string at = "." + std::to_string(k);
      const std::vector<mirel::reports::LogLine> frames =
          mirel::reports::Frames(mirel::reports::ReadLog(file(s, ".log") + at));
      const std::vector<uint16_t> numbers = SetInfoSerials(frames);
      ASSERT_EQ(numbers.size(), 1u) << "one set-info per board";
      ExpectNumbered(frames, mirel::reports::ReadDump(file(s, ".dump") + at), image, numbers[0]);
      EXPECT_TRUE(boards.emplace(PortOf(s, k), numbers[0]).second);
    }
  }
  // The lowest numbers, each on one board only.
  std::set<int> numbers;
  for (const auto& [port, number] : boards) numbers.insert(number);
  std::set<int> lowest;
  for (int n = kFirst; n < kFirst + kStations * kBoards; ++n) lowest.insert(n);
  EXPECT_EQ(numbers, lowest) << "a number reached two boards, or one was skipped";
  EXPECT_EQ(reported, boards);

  const std::vector<json> records = JsonLines(harness::Slurp(record));
  EXPECT_EQ(records.size(), results) << "one record per result";
  Numbered recorded;
  for (const json& line : records) {
    if (line.value("status", -1) != kDone) continue;
    EXPECT_EQ(line.value("host", ""), HostName());
    recorded.emplace(line.value("port", ""), line.value("serial", -1));
  }
  EXPECT_EQ(recorded, boards);

  const std::map<int, PoolRow> rows = Rows();
  EXPECT_EQ(rows.size(), size_t(kNumbers));
  EXPECT_EQ(CountIn(rows, "assigned"), boards.size());
  EXPECT_EQ(CountIn(rows, "free"), size_t(kSpare));
  for (const auto& [port, number] : boards) {
    SCOPED_TRACE(number);
    const PoolRow& row = rows.at(number);
    EXPECT_EQ(row.state, "assigned");
    EXPECT_EQ(row.port, port);
    EXPECT_EQ(row.host, HostName());
    EXPECT_EQ(row.serialBefore, kUnassigned);
    EXPECT_EQ(row.sha256, sha256);
  }
  const harness::Outcome shown = harness::RunProgram({MIREL_FLASH, "--json", "pool", "show", m_pool});
  ASSERT_EQ(shown.status, kDone) << shown.err;
  const std::vector<json> standing = JsonLines(shown.out);
  ASSERT_EQ(standing.size(), 1u) << "nothing reserved or failed: " << shown.out;
  EXPECT_EQ(standing[0].value("free", -1), kSpare);
  EXPECT_EQ(standing[0].value("assigned", -1), kStations * kBoards);
  EXPECT_EQ(standing[0].value("reserved", -1), 0);
  EXPECT_EQ(standing[0].value("failed", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, FlashLine, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kSqlite ? "SqliteFile" : "PostgresServer";
                         });

}  // namespace
}  // namespace flashtest

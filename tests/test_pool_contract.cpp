// What every backend of the serial pool promises, run against each one
// through OpenSerialPool and CreateSerialPool: a real SQLite file and a
// real PostgreSQL server (a throwaway cluster per test). A new backend is
// one more row in kBackends.
#include "pool/SerialPool.h"
#include "pg_cluster.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using flash::PoolError;
using flash::PoolStep;

constexpr char kTime[] = "2026-12-17T08:00:00.000Z";
constexpr char kLater[] = "2026-12-17T08:00:05.250Z";
const std::string kSha256(64, 'a');

// Where a test's pool lives, and what a test does to it behind the pool's
// back (as a person or an older program would).
class Place {
 public:
  virtual ~Place() = default;
  virtual std::string Location() const = 0;
  // Something that is not a pool of this program at the location, for
  // pool create to leave alone; `what` names it for a trace.
  virtual std::vector<std::string> Occupants() const = 0;
  virtual void Occupy(const std::string& occupant) = 0;
  virtual void Vacate() = 0;
  // What is at the location now, to compare before and after.
  virtual std::string Fingerprint() const = 0;
  // A pool as the program before 'retired' made it, with these rows
  // (serial, state).
  virtual void MakeOldPool(const std::vector<std::pair<int, std::string>>& rows) = 0;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FilePlace : public Place {
 public:
  explicit FilePlace(const std::string& folder) : m_path(folder + "/pool.db") {}
  std::string Location() const override { return m_path; }
  std::vector<std::string> Occupants() const override {
    return {"a text file", "an empty file", "another SQLite database", "a folder"};
  }
  void Occupy(const std::string& occupant) override {
    if (occupant == "a text file") std::ofstream(m_path) << "serials: 1-100\n";
    if (occupant == "an empty file") std::ofstream{m_path};
    if (occupant == "another SQLite database") Sql("CREATE TABLE parts (id INTEGER); INSERT INTO parts VALUES (7)");
    if (occupant == "a folder") {
      ASSERT_EQ(mkdir(m_path.c_str(), 0755), 0);
    }
  }
  void Vacate() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string Fingerprint() const override {
    struct stat status {};
    if (stat(m_path.c_str(), &status) != 0) return "nothing";
    return std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + " " + (S_ISREG(status.st_mode) ? Slurp(m_path) : "");
  }
  void MakeOldPool(const std::vector<std::pair<int, std::string>>& rows) override {
    std::string sql =
        "CREATE TABLE mirel_serials ("
        " serial INTEGER PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"
        " state TEXT NOT NULL CHECK (state IN ('free', 'reserved', 'assigned', 'failed')),"
        " host TEXT, port TEXT, time TEXT, serial_before INTEGER, image_sha256 TEXT);"
        "CREATE INDEX mirel_serials_by_state ON mirel_serials (state, serial);"
        "PRAGMA user_version = 1;";
    for (const auto& [serial, state] : rows)
      sql += "INSERT INTO mirel_serials VALUES (" + std::to_string(serial) + ", '" + state + "', " +
             (state == "free" ? "NULL, NULL, NULL, NULL, NULL);" : "'old-host', '1-2', 'then', 4660, 'sha');");
    Sql(sql);
  }

 private:
  void Sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::string m_path;
};

class ServerPlace : public Place {
 public:
  explicit ServerPlace(const std::string& folder) : m_cluster(folder) {
    if (m_cluster.Running()) m_cluster.CreateDatabase("line");
  }
  bool Running() const { return m_cluster.Running(); }
  std::string Location() const override { return m_cluster.Uri("line"); }
  std::vector<std::string> Occupants() const override {
    return {"a table mirel_serials of another shape", "a table mirel_pool_version alone"};
  }
  void Occupy(const std::string& occupant) override {
    if (occupant == "a table mirel_serials of another shape")
      m_cluster.Query("line", "CREATE TABLE mirel_serials (id integer); INSERT INTO mirel_serials VALUES (7)");
    else
      m_cluster.Query("line", "CREATE TABLE mirel_pool_version (release text)");
  }
  void Vacate() override {
    m_cluster.Query("line", "DROP TABLE IF EXISTS mirel_serials; DROP TABLE IF EXISTS mirel_pool_version");
  }
  std::string Fingerprint() const override {
    std::string all;
    for (const std::string& row : m_cluster.Query(
             "line",
             "SELECT c.relname || ':' || string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ',' "
             "ORDER BY a.attnum) FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
             "WHERE c.relname LIKE 'mirel%' AND c.relkind = 'r' AND a.attnum > 0 GROUP BY c.relname ORDER BY 1"))
      all += row + "\n";
    if (all.find("mirel_serials:id") != std::string::npos)
      for (const std::string& row : m_cluster.Query("line", "SELECT id FROM mirel_serials")) all += row + "\n";
    return all;
  }
  void MakeOldPool(const std::vector<std::pair<int, std::string>>& rows) override {
    std::string sql =
        "CREATE TABLE mirel_pool_version (version integer NOT NULL);"
        "INSERT INTO mirel_pool_version VALUES (1);"
        "CREATE TABLE mirel_serials ("
        " serial integer PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"
        " state text NOT NULL CHECK (state IN ('free', 'reserved', 'assigned', 'failed')),"
        " host text, port text, \"time\" text, serial_before integer, image_sha256 text);"
        "CREATE INDEX mirel_serials_free ON mirel_serials (serial) WHERE state = 'free';";
    for (const auto& [serial, state] : rows)
      sql += "INSERT INTO mirel_serials VALUES (" + std::to_string(serial) + ", '" + state + "', " +
             (state == "free" ? "NULL, NULL, NULL, NULL, NULL);" : "'old-host', '1-2', 'then', 4660, 'sha');");
    m_cluster.Query("line", sql);
  }

 private:
  pgtest::Cluster m_cluster;
};

enum class Kind { File, Server };

class PoolContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    m_folder = testing::TempDir() + "mirel-contract-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0) << m_folder;
    chmod(m_folder.c_str(), 0755);  // the server's user reaches its folders
    if (GetParam() == Kind::File) {
      m_place = std::make_unique<FilePlace>(m_folder);
    } else {
      auto server = std::make_unique<ServerPlace>(m_folder);
      ASSERT_TRUE(server->Running());
      m_place = std::move(server);
    }
    m_where = m_place->Location();
  }
  void TearDown() override {
    m_place.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  std::unique_ptr<flash::SerialPool> Open() { return flash::OpenSerialPool(m_where); }

  std::string m_folder, m_where;
  std::unique_ptr<Place> m_place;
};

// What a call threw ("none" when nothing), and of which kind.
std::string Thrown(const std::function<void()>& call, PoolError::Kind* kind = nullptr) {
  try {
    call();
  } catch (const PoolError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "none";
}

// serial state host port time serial_before sha of every number, as one text.
std::string Rows(flash::SerialPool& pool, uint16_t first, uint16_t last) {
  std::string rows;
  for (uint32_t n = first; n <= last; ++n) {
    const std::optional<flash::PoolNumber> row = pool.Lookup(static_cast<uint16_t>(n));
    if (!row) continue;
    rows += std::to_string(row->serial) + " " + row->state + " " + row->host + " " + row->port + " " + row->time + " " +
            (row->serialBefore ? std::to_string(*row->serialBefore) : "-") + " " + row->sha256 + "\n";
  }
  return rows;
}

flash::BoardMarks Board(uint16_t before, const std::string& host, const std::string& port) {
  flash::BoardMarks marks;
  marks.serialBefore = before;
  marks.sha256 = kSha256;
  marks.host = host;
  marks.port = port;
  marks.time = kLater;
  return marks;
}

TEST_P(PoolContract, EachStepLeavesItsNumberAsItSays) {
  flash::CreateSerialPool(m_where, 10, 15);
  std::unique_ptr<flash::SerialPool> pool = Open();
  EXPECT_EQ(pool->LowestFree(), 10);
  EXPECT_EQ(pool->Reserve("station-1", "1-1.2", kTime), 10);
  EXPECT_EQ(pool->Reserve("station-2", "1-4", kTime), 11);
  EXPECT_FALSE(pool->IsFree(10));
  EXPECT_TRUE(pool->IsFree(12));
  EXPECT_FALSE(pool->IsFree(99));
  EXPECT_EQ(pool->Lookup(99), std::nullopt);
  pool->GiveBack(10);  // never reached a board: the lowest again
  EXPECT_EQ(pool->Reserve("station-1", "1-1.3", kTime), 10);
  pool->MarkAssigned(11, 0xFFFF, kSha256, kLater);
  pool->MarkFailed(10, kLater);
  EXPECT_EQ(pool->Reserve("station-3", "2-1", kTime), 12);
  pool->Retire(12);
  EXPECT_EQ(pool->Reserve("station-3", "2-2", kTime), 13);
  EXPECT_EQ(pool->Reserve("station-3", "2-3", kTime), 14);
  pool->Settle(14, Board(0x1234, "station-4", "3-1"));
  const std::string t = kTime, l = kLater, s = kSha256;
  EXPECT_EQ(Rows(*pool, 10, 15), "10 failed station-1 1-1.3 " + l + " - \n" +                   //
                                     "11 assigned station-2 1-4 " + l + " 65535 " + s + "\n" +  //
                                     "12 retired station-3 2-1 " + t + " - \n" +                //
                                     "13 reserved station-3 2-2 " + t + " - \n" +               //
                                     "14 assigned station-4 3-1 " + l + " 4660 " + s + "\n" +   //
                                     "15 free    - \n");

  // A retired number is settled by the board that carries it, and is then
  // assigned to it like any other.
  pool->Settle(12, Board(0xFFFF, "station-5", "4-1"));
  EXPECT_EQ(Rows(*pool, 12, 12), "12 assigned station-5 4-1 " + l + " 65535 " + s + "\n");

  const flash::PoolStanding standing = pool->Show();
  EXPECT_EQ(standing.free, 1u);
  EXPECT_EQ(standing.reserved, 1u);
  EXPECT_EQ(standing.retired, 0u);
  EXPECT_EQ(standing.assigned, 3u);
  EXPECT_EQ(standing.failed, 1u);
  ASSERT_EQ(standing.out.size(), 2u);
  EXPECT_EQ(standing.out[0].serial, 10);
  EXPECT_EQ(standing.out[0].state, "failed");
  EXPECT_EQ(standing.out[1].serial, 13);
  EXPECT_EQ(standing.out[1].host, "station-3");
  EXPECT_EQ(standing.out[1].port, "2-2");
  EXPECT_EQ(standing.out[1].time, kTime);

  // A person frees what they checked; the lowest goes out first again.
  pool->Retire(13);
  EXPECT_EQ(pool->Show().retired, 1u);
  pool->Free(13);
  pool->Free(10);
  EXPECT_EQ(Rows(*pool, 10, 10), "10 free    - \n");
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 10);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 13);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 15);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), std::nullopt);  // none left
  EXPECT_EQ(pool->LowestFree(), std::nullopt);
}

// Each step taken on a number in a state it does not take from is refused
// with the reason, and changes nothing: a person's step (free, retire) is
// Refused, a run's step Failed.
TEST_P(PoolContract, AStepOnANumberOfAnotherStateChangesNothing) {
  flash::CreateSerialPool(m_where, 1, 5);
  std::unique_ptr<flash::SerialPool> pool = Open();
  // 1 free, 2 reserved, 3 retired, 4 assigned, 5 failed
  for (int n = 0; n < 4; ++n) pool->Reserve("h", "p", kTime);
  pool->GiveBack(1);
  pool->Retire(3);
  pool->MarkAssigned(4, 1, kSha256, kTime);
  pool->Reserve("h", "p", kTime);
  pool->Reserve("h", "p", kTime);
  pool->MarkFailed(5, kTime);
  pool->GiveBack(1);
  const std::string before = Rows(*pool, 1, 5);
  ASSERT_EQ(before.substr(0, 7), "1 free ");

  const flash::BoardMarks board = Board(7, "h2", "p2");
  const struct {
    PoolStep step;
    std::function<void(uint16_t)> call;
    std::set<uint16_t> takes;  // the numbers of 1..5 and 9 it takes
    PoolError::Kind refusal;
    const char* says;  // of number 4, the assigned one
  } kCases[] = {
      {PoolStep::Free,
       [&](uint16_t n) { pool->Free(n); },
       {2, 3, 5},
       PoolError::Refused,
       "cannot free 4: it is assigned in the serial pool"},
      {PoolStep::Retire,
       [&](uint16_t n) { pool->Retire(n); },
       {2},
       PoolError::Refused,
       "cannot retire 4: it is assigned"},
      {PoolStep::GiveBack,
       [&](uint16_t n) { pool->GiveBack(n); },
       {2},
       PoolError::Failed,
       "cannot give back 4: it is assigned"},
      {PoolStep::Assign,
       [&](uint16_t n) { pool->MarkAssigned(n, 1, kSha256, kTime); },
       {2},
       PoolError::Failed,
       "cannot mark assigned 4"},
      {PoolStep::Fail, [&](uint16_t n) { pool->MarkFailed(n, kTime); }, {2}, PoolError::Failed, "cannot mark failed 4"},
      {PoolStep::Settle,
       [&](uint16_t n) { pool->Settle(n, board); },
       {2, 3},
       PoolError::Failed,
       "cannot settle 4: it is assigned"},
  };
  for (const auto& c : kCases) {
    for (uint16_t n : {1, 2, 3, 4, 5, 9}) {
      if (c.takes.count(n)) continue;
      SCOPED_TRACE(flash::RuleOf(c.step).verb + std::string(" ") + std::to_string(n));
      PoolError::Kind kind = PoolError::Unreachable;
      const std::string message = Thrown([&] { c.call(n); }, &kind);
      EXPECT_EQ(kind, c.refusal) << message;
      if (n == 4) {
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
      }
      if (n == 9) {
        EXPECT_NE(message.find("9 is not a number of the serial pool"), std::string::npos) << message;
      }
      EXPECT_EQ(Rows(*pool, 1, 5), before);
    }
  }
}

// pool create makes a pool only where nothing is, and refuses a range that
// is empty or holds the erased serial: each refusal leaves what was there.
TEST_P(PoolContract, CreateRefusesWhatIsThereAndBadRanges) {
  const std::string nothing = m_place->Fingerprint();
  const struct {
    uint16_t first, last;
    const char* says;
  } kRanges[] = {
      {20, 10, "is empty"},
      {0, 65535, "holds 65535"},
      {65535, 65535, "holds 65535"},
  };
  for (const auto& r : kRanges) {
    SCOPED_TRACE(std::to_string(r.first) + "-" + std::to_string(r.last));
    PoolError::Kind kind = PoolError::Failed;
    const std::string message = Thrown([&] { flash::CreateSerialPool(m_where, r.first, r.last); }, &kind);
    EXPECT_EQ(kind, PoolError::Refused) << message;
    EXPECT_NE(message.find(r.says), std::string::npos) << message;
    EXPECT_EQ(m_place->Fingerprint(), nothing);
  }

  for (const std::string& occupant : m_place->Occupants()) {
    SCOPED_TRACE(occupant);
    m_place->Occupy(occupant);
    const std::string before = m_place->Fingerprint();
    PoolError::Kind kind = PoolError::Failed;
    const std::string message = Thrown([&] { flash::CreateSerialPool(m_where, 1, 5); }, &kind);
    EXPECT_EQ(kind, PoolError::Exists) << message;
    EXPECT_EQ(m_place->Fingerprint(), before);
    EXPECT_NE(Thrown([&] { Open(); }), "none");
    m_place->Vacate();
  }
  EXPECT_EQ(m_place->Fingerprint(), nothing);

  // The widest range there is, then a pool over it.
  flash::CreateSerialPool(m_where, 0, 65534);
  const std::string made = Rows(*Open(), 65533, 65535);
  EXPECT_EQ(made, "65533 free    - \n65534 free    - \n");
  PoolError::Kind kind = PoolError::Failed;
  Thrown([&] { flash::CreateSerialPool(m_where, 1, 5); }, &kind);
  EXPECT_EQ(kind, PoolError::Exists);
  EXPECT_EQ(Open()->Show().free, 65535u);
}

// A pool made before numbers could be retired opens as one of this
// layout, every row as it was, and takes the new state.
TEST_P(PoolContract, AnOldPoolKeepsEveryRowAndLearnsRetired) {
  m_place->MakeOldPool({{1, "assigned"}, {2, "reserved"}, {3, "failed"}, {4, "free"}, {5, "reserved"}});
  std::unique_ptr<flash::SerialPool> pool = Open();
  EXPECT_EQ(Rows(*pool, 1, 5),
            "1 assigned old-host 1-2 then 4660 sha\n"
            "2 reserved old-host 1-2 then 4660 sha\n"
            "3 failed old-host 1-2 then 4660 sha\n"
            "4 free    - \n"
            "5 reserved old-host 1-2 then 4660 sha\n");
  pool->Retire(2);
  EXPECT_EQ(Rows(*pool, 2, 2), "2 retired old-host 1-2 then 4660 sha\n");
  // A second station opening it finds it done.
  std::unique_ptr<flash::SerialPool> other = Open();
  EXPECT_EQ(other->Reserve("h", "p", kTime), 4);
  EXPECT_EQ(other->Show().retired, 1u);
}

// Two sessions (two stations) reserving and settling at once each get
// numbers the other never got, the lowest ones, none lost.
TEST_P(PoolContract, TwoSessionsRacingNeverShareANumber) {
  constexpr uint16_t kFirst = 100, kLast = 259;
  flash::CreateSerialPool(m_where, kFirst, kLast + 5);
  std::vector<uint16_t> got[2];
  std::thread sessions[2];
  for (int s = 0; s < 2; ++s)
    sessions[s] = std::thread([&, s] {
      std::unique_ptr<flash::SerialPool> pool = Open();
      // Every third one given back, and taken again by either.
      for (int tries = 0; got[s].size() < (kLast - kFirst + 1) / 2; ++tries) {
        const std::optional<uint16_t> number = pool->Reserve("station-" + std::to_string(s), "1-1", kTime);
        if (!number) break;
        if (tries % 3 == 1) {
          pool->GiveBack(*number);
          continue;
        }
        got[s].push_back(*number);
        pool->MarkAssigned(*number, 0xFFFF, kSha256, kLater);
      }
    });
  for (std::thread& t : sessions) t.join();
  std::multiset<uint16_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  std::set<uint16_t> expected;
  for (uint32_t n = kFirst; n <= kLast; ++n) expected.insert(static_cast<uint16_t>(n));
  EXPECT_EQ(std::set<uint16_t>(all.begin(), all.end()), expected);
  EXPECT_EQ(all.size(), expected.size()) << "a number was handed out twice";
  const flash::PoolStanding standing = Open()->Show();
  EXPECT_EQ(standing.assigned, expected.size());
  EXPECT_EQ(standing.free, 5u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolContract, ::testing::Values(Kind::File, Kind::Server),
                         [](const auto& info) { return info.param == Kind::File ? "SqliteFile" : "PostgresServer"; });

}  // namespace

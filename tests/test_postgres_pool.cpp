// The serial pool's PostgreSQL backend against a real server (a throwaway
// cluster per test): each step as the table then holds it, the refusals,
// the locations that are refused before anything is opened, a server that
// is down or never answers, and many sessions reserving at once.
#include "pool/PgSession.h"
#include "pool/PostgresPool.h"
#include "pg_cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using flash::PoolError;
using pgtest::Cluster;
using Rows = std::vector<std::string>;

constexpr char kDatabase[] = "line";
constexpr char kTime[] = "2026-12-17T08:00:00.000Z";
constexpr char kLater[] = "2026-12-17T08:00:05.250Z";
const std::string kSha256(64, 'a');

class PostgresPool : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testing::TempDir() + "mirel-pg-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0) << m_folder;
    chmod(m_folder.c_str(), 0755);  // the server's user reaches its folders
    m_cluster = std::make_unique<Cluster>(m_folder);
    ASSERT_TRUE(m_cluster->Running());
    m_cluster->CreateDatabase(kDatabase);
    m_uri = m_cluster->Uri(kDatabase);
  }
  void TearDown() override {
    m_cluster.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  // serial|state|host|port|time|serial_before|image_sha256 of each row, lowest first.
  Rows Table() const {
    return m_cluster->Query(kDatabase,
                            "SELECT serial, state, host, port, \"time\", serial_before, image_sha256 "
                            "FROM mirel_serials ORDER BY serial");
  }

  std::string m_folder, m_uri;
  std::unique_ptr<Cluster> m_cluster;
};

// What a call threw, or "none".
template <typename Call>
std::string Thrown(Call call, PoolError::Kind* kind = nullptr) {
  try {
    call();
  } catch (const PoolError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "none";
}

TEST_F(PostgresPool, EachStepLeavesTheTableAsItSays) {
  flash::CreatePostgresPool(m_uri, 10, 13);
  EXPECT_EQ(Table(), (Rows{"10|free|||||", "11|free|||||", "12|free|||||", "13|free|||||"}));
  std::unique_ptr<flash::SerialPool> pool = flash::OpenPostgresPool(m_uri);

  EXPECT_EQ(pool->LowestFree(), 10);
  EXPECT_EQ(pool->Reserve("station-1", "1-1.2", kTime), 10);
  EXPECT_EQ(pool->Reserve("station-2", "1-4", kTime), 11);
  EXPECT_FALSE(pool->IsFree(10));
  EXPECT_TRUE(pool->IsFree(12));
  EXPECT_FALSE(pool->IsFree(99));
  pool->GiveBack(10);  // never reached a board: the lowest again
  EXPECT_EQ(pool->Reserve("station-1", "1-1.3", kTime), 10);
  pool->MarkAssigned(11, 0xFFFF, kSha256, kLater);
  pool->MarkFailed(10, kLater);
  EXPECT_EQ(Table(), (Rows{"10|failed|station-1|1-1.3|" + std::string(kLater) + "||",
                           "11|assigned|station-2|1-4|" + std::string(kLater) + "|65535|" + kSha256, "12|free|||||",
                           "13|free|||||"}));

  EXPECT_EQ(pool->Reserve("station-1", "1-1.3", kTime), 12);
  const flash::PoolStanding standing = pool->Show();
  EXPECT_EQ(standing.free, 1u);
  EXPECT_EQ(standing.reserved, 1u);
  EXPECT_EQ(standing.assigned, 1u);
  EXPECT_EQ(standing.failed, 1u);
  ASSERT_EQ(standing.out.size(), 2u);
  EXPECT_EQ(standing.out[0].serial, 10);
  EXPECT_EQ(standing.out[0].state, "failed");
  EXPECT_EQ(standing.out[0].port, "1-1.3");
  EXPECT_EQ(standing.out[1].serial, 12);
  EXPECT_EQ(standing.out[1].state, "reserved");
  EXPECT_EQ(standing.out[1].host, "station-1");
  EXPECT_EQ(standing.out[1].time, kTime);

  // Only a reserved or failed number is given back by a person, and only
  // one of the pool; a refusal changes nothing.
  const Rows before = Table();
  for (uint16_t refused : {11, 13, 9, 14}) {
    PoolError::Kind kind = PoolError::Failed;
    EXPECT_NE(Thrown([&] { pool->Free(refused); }, &kind), "none") << refused;
    EXPECT_EQ(kind, PoolError::Refused) << refused;
  }
  // The steps after a reservation take only a reserved number.
  EXPECT_NE(Thrown([&] { pool->GiveBack(11); }), "none");
  EXPECT_NE(Thrown([&] { pool->MarkAssigned(13, 1, kSha256, kTime); }), "none");
  EXPECT_NE(Thrown([&] { pool->MarkFailed(10, kTime); }), "none");
  EXPECT_EQ(Table(), before);

  pool->Free(10);
  pool->Free(12);
  EXPECT_EQ(Table()[0], "10|free|||||");
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 10);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 12);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 13);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), std::nullopt);  // full
  EXPECT_EQ(pool->LowestFree(), std::nullopt);
}

// A pool is made once; a bad range or a database without a pool is
// refused with nothing made or changed.
TEST_F(PostgresPool, RefusesWhatIsNoPoolAndASecondPool) {
  PoolError::Kind kind = PoolError::Failed;
  EXPECT_NE(Thrown([&] { flash::CreateSerialPool(m_uri, 20, 10); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::Refused);
  EXPECT_EQ(m_cluster->Query(kDatabase, "SELECT to_regclass('mirel_serials') IS NULL"), Rows{"t"});

  // An empty database, then one with some other table of that name.
  EXPECT_NE(Thrown([&] { flash::OpenPostgresPool(m_uri); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::NotAPool);
  m_cluster->Query(kDatabase, "CREATE TABLE mirel_serials (id integer)");
  EXPECT_NE(Thrown([&] { flash::OpenPostgresPool(m_uri); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::NotAPool);
  EXPECT_NE(Thrown([&] { flash::CreatePostgresPool(m_uri, 1, 5); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::Exists);
  m_cluster->Query(kDatabase, "DROP TABLE mirel_serials");

  flash::CreatePostgresPool(m_uri, 1, 3);
  flash::OpenPostgresPool(m_uri)->Reserve("h", "p", kTime);
  const Rows before = Table();
  for (auto range : {std::pair<uint16_t, uint16_t>{1, 3}, {100, 200}}) {
    EXPECT_NE(Thrown([&] { flash::CreatePostgresPool(m_uri, range.first, range.second); }, &kind), "none");
    EXPECT_EQ(kind, PoolError::Exists);
  }
  EXPECT_EQ(Table(), before);

  // A layout this program does not know.
  m_cluster->Query(kDatabase, "UPDATE mirel_pool_version SET version = 99");
  EXPECT_NE(Thrown([&] { flash::OpenPostgresPool(m_uri); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::NotAPool);
}

// A URI with a password, in any of the places libpq reads one from, is
// refused before a connection is tried (the listener sees none), and no
// message shows the password. The display name keeps where the server is.
TEST_F(PostgresPool, APasswordInTheUriIsRefusedBeforeAnythingIsOpened) {
  const pgtest::SilentServer server;
  const std::string at = "127.0.0.1:" + std::to_string(server.Port());
  const std::string query = "host=127.0.0.1&port=" + std::to_string(server.Port());
  const std::string secret = "s3cr3t-Pw";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://mirel:" + secret + "@" + at + "/line", "postgresql://" + at + "/line"},
      {"postgres://:" + secret + "@" + at + "/line", "postgres://" + at + "/line"},
      {"postgresql://mirel@" + at + "/line?password=" + secret, "postgresql://" + at + "/line"},
      {"postgresql:///line?" + query + "&password=" + secret, "postgresql:///line?" + query},
      {"postgresql:///line?" + query + "&sslpassword=" + secret, "postgresql:///line?" + query},
      {"postgresql:///line?" + query + "&pass%77ord=" + secret, "postgresql:///line?" + query},
      {"postgresql://mirel:" + secret + "%40x@" + at + "/line", "postgresql://" + at + "/line"},
  };
  for (const auto& [uri, shown] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(flash::PostgresDisplayName(uri), shown);
    for (bool create : {false, true}) {
      PoolError::Kind kind = PoolError::Failed;
      const std::string message =
          Thrown([&, uri = uri] { create ? flash::CreatePostgresPool(uri, 1, 2) : void(flash::OpenPostgresPool(uri)); },
                 &kind);
      EXPECT_EQ(kind, PoolError::BadLocation) << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
      EXPECT_NE(message.find(shown), std::string::npos) << message;
    }
  }
  EXPECT_FALSE(server.Connected()) << "a URI with a password reached the network";

  // Without a secret nothing is dropped but the user; an unreadable URI is
  // refused without quoting it.
  EXPECT_EQ(flash::PostgresDisplayName("postgresql://mirel@db.line:5433/serials?sslmode=require&user=x"),
            "postgresql://db.line:5433/serials?sslmode=require");
  PoolError::Kind kind = PoolError::Failed;
  const std::string message = Thrown([&] { flash::OpenPostgresPool("postgresql://u:" + secret + "%zz@h/db"); }, &kind);
  EXPECT_EQ(kind, PoolError::BadLocation);
  EXPECT_EQ(message.find(secret), std::string::npos) << message;
}

// A server that is down, one that never answers, and a password the server
// does not take: Unreachable, in bounded time, with no password shown.
TEST_F(PostgresPool, AServerThatCannotBeReachedIsUnreachable) {
  const pgtest::SilentServer silent;
  flash::CreatePostgresPool(m_uri, 1, 5);
  const std::string wrongPassFile = m_folder + "/wrong-pgpass";
  {
    std::ofstream(wrongPassFile) << "*:*:*:mirel:wrong-" << pgtest::kPassword << "\n";
    chmod(wrongPassFile.c_str(), 0600);
  }
  struct Case {
    const char* what;
    std::function<void()> before, after;
    std::string uri;
  };
  const std::string hanging = "postgresql://127.0.0.1:" + std::to_string(silent.Port()) + "/line?user=mirel";
  const std::string passFile = getenv("PGPASSFILE");
  const std::vector<Case> cases = {
      {"a server that never answers", [] {}, [] {}, hanging},
      {"a wrong password", [&] { setenv("PGPASSFILE", wrongPassFile.c_str(), 1); },
       [&] { setenv("PGPASSFILE", passFile.c_str(), 1); }, m_uri},
      {"a server that is down", [&] { m_cluster->Stop(); }, [&] { m_cluster->Start(); }, m_uri},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto start = std::chrono::steady_clock::now();
    PoolError::Kind kind = PoolError::Failed;
    const std::string message = Thrown([&] { flash::OpenPostgresPool(c.uri); }, &kind);
    // The product's bound, and a wide margin for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, flash::kPgConnectTimeout + std::chrono::seconds(60));
    EXPECT_EQ(kind, PoolError::Unreachable) << message;
    EXPECT_EQ(message.find(pgtest::kPassword), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    c.after();
  }
  EXPECT_TRUE(silent.Connected());

  // A pool that was open goes on after the server comes back.
  std::unique_ptr<flash::SerialPool> pool = flash::OpenPostgresPool(m_uri);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 1);
  m_cluster->Stop();
  PoolError::Kind kind = PoolError::Unreachable;
  EXPECT_NE(Thrown([&] { pool->Reserve("h", "p", kTime); }, &kind), "none");
  EXPECT_EQ(kind, PoolError::Failed);
  m_cluster->Start();
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 2);
}

// A server that hangs mid-run (stopped, its sessions too) fails the step
// in bounded time with nothing reserved; the pool goes on once the server
// does. The bound is the product's answer time-out; the test allows a busy
// machine a wide margin beyond it.
TEST_F(PostgresPool, AServerThatHangsFailsTheStepInBoundedTime) {
  flash::CreatePostgresPool(m_uri, 1, 5);
  std::unique_ptr<flash::SerialPool> pool = flash::OpenPostgresPool(m_uri);
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 1);
  m_cluster->Pause();
  const auto start = std::chrono::steady_clock::now();
  PoolError::Kind kind = PoolError::Unreachable;
  const std::string message = Thrown([&] { pool->Reserve("h", "p", kTime); }, &kind);
  const auto took = std::chrono::steady_clock::now() - start;
  m_cluster->Resume();
  EXPECT_EQ(kind, PoolError::Failed) << message;
  EXPECT_NE(message.find("did not answer"), std::string::npos) << message;
  EXPECT_GE(took, flash::kPgAnswerTimeout - std::chrono::seconds(1));
  EXPECT_LT(took, flash::kPgAnswerTimeout + std::chrono::seconds(60));
  EXPECT_EQ(pool->Reserve("h", "p", kTime), 2);
  EXPECT_EQ(Table()[1], "2|reserved|h|p|" + std::string(kTime) + "||");
  EXPECT_EQ(Table()[2], "3|free|||||");
}

// Sessions that reserve at once each get numbers no other got, the lowest
// ones, and none is lost.
TEST_F(PostgresPool, SessionsReservingAtOnceNeverShareANumber) {
  constexpr int kSessions = 8;
  constexpr uint16_t kFirst = 1000, kLast = 1199;
  flash::CreatePostgresPool(m_uri, kFirst, kLast + 20);
  std::vector<std::vector<uint16_t>> got(kSessions);
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s)
    sessions.emplace_back([&, s] {
      std::unique_ptr<flash::SerialPool> pool = flash::OpenPostgresPool(m_uri);
      for (int n = 0; n < (kLast - kFirst + 1) / kSessions; ++n)
        got[s].push_back(pool->Reserve("station-" + std::to_string(s), "1-1", kTime).value_or(0));
    });
  for (std::thread& t : sessions) t.join();
  std::multiset<uint16_t> all;
  for (const auto& numbers : got) all.insert(numbers.begin(), numbers.end());
  std::set<uint16_t> expected;
  for (uint32_t n = kFirst; n <= kLast; ++n) expected.insert(static_cast<uint16_t>(n));
  EXPECT_EQ(std::set<uint16_t>(all.begin(), all.end()), expected);
  EXPECT_EQ(all.size(), expected.size()) << "a number was handed out twice";
  EXPECT_EQ(m_cluster->Query(kDatabase, "SELECT state, count(*) FROM mirel_serials GROUP BY state ORDER BY state"),
            (Rows{"free|20", "reserved|200"}));
}

}  // namespace

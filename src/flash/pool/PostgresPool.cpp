// The serial pool on a PostgreSQL server through libpq. One connection per
// pool, each step one transaction; every value goes to the server as a
// parameter of PQexecParams, never into the text of a statement.
#include "pool/PostgresPool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace flash {
namespace {

// How long a server has to answer a connection (libpq's connect_timeout,
// seconds): a server that is down must not hang a station before its
// first board. A URI may set its own.
constexpr char kConnectTimeoutSeconds[] = "5";
// How the station's sessions show in pg_stat_activity. A URI may set its own.
constexpr char kApplicationName[] = "mirel-flash";
// The layout of the pool's tables; a pool of another layout is refused.
constexpr int kLayoutVersion = 1;
// SQLSTATEs of a pool create that lost the race to another one.
constexpr char kDuplicateTable[] = "42P07";
constexpr char kUniqueViolation[] = "23505";

// Connection options that carry a secret: a URI that holds one is refused.
const char* const kSecretOptions[] = {"password", "sslpassword"};
// The query parameters a display name keeps: none of them carries a secret.
const char* const kShownParameters[] = {
    "host", "hostaddr", "port", "dbname", "service", "sslmode", "target_session_attrs"};

using Params = std::vector<std::string>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool OneOf(const std::string& word, const char* const* first, const char* const* last) {
  return std::any_of(first, last, [&](const char* known) { return word == known; });
}

// libpq's and the server's texts on one line, without the password the
// connection used (libpq never puts it in a message; this keeps it so).
std::string OneLine(std::string text, const PGconn* conn) {
  const char* password = conn ? PQpass(conn) : nullptr;
  if (password && *password)
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
      text.replace(at, std::strlen(password), "***");
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  std::string line;
  for (char c : text)
    if (c != ' ' || (!line.empty() && line.back() != ' ')) line += c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Refuses a URI that libpq cannot read or that carries a secret, before
// anything is opened.
void RefuseBadUri(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    // libpq's reason may quote the URI, password and all.
    PQfreemem(error);
    throw PoolError(PoolError::BadLocation,
                    "the serial pool " + PostgresDisplayName(uri) +
                        " is not a PostgreSQL URI that libpq can read (postgresql://HOST/DATABASE)");
  }
  bool secret = false;
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val && OneOf(o->keyword, std::begin(kSecretOptions), std::end(kSecretOptions))) secret = true;
  PQconninfoFree(options);
  if (secret)
    throw PoolError(PoolError::BadLocation, "the serial pool " + PostgresDisplayName(uri) +
                                                ": a password in the URI is refused; put it in ~/.pgpass "
                                                "or the file that PGPASSFILE names");
}

class PostgresPool : public SerialPool {
 public:
  explicit PostgresPool(const std::string& uri) : m_name("the serial pool " + PostgresDisplayName(uri)) {
    RefuseBadUri(uri);
    // Ours first: the URI's own settings, expanded from dbname, override them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, kApplicationName, uri.c_str(), nullptr};
    m_conn.reset(PQconnectdbParams(keys, values, 1));
    if (!m_conn.get()) throw PoolError(PoolError::Unreachable, m_name + " cannot be reached: out of memory");
    if (PQstatus(m_conn.get()) != CONNECTION_OK) {
      const std::string why = OneLine(PQerrorMessage(m_conn.get()), m_conn.get());
      throw PoolError(PoolError::Unreachable, m_name + " cannot be reached: " + why);
    }
    // libpq would print the server's notices on standard error, where
    // every line is ours; a step's failure comes with its result.
    PQsetNoticeProcessor(
        m_conn.get(), [](void*, const char*) {}, nullptr);
    // A committed step survives a power cut whatever the server's default.
    Exec("setting up the session", "SET synchronous_commit TO on", {});
  }
  PostgresPool(const PostgresPool&) = delete;
  PostgresPool& operator=(const PostgresPool&) = delete;

  // The tables are there, in the layout this program reads.
  void CheckLayout() {
    Result r =
        Exec("reading the pool's layout",
             "SELECT to_regclass('mirel_serials') IS NOT NULL, to_regclass('mirel_pool_version') IS NOT NULL", {});
    if (Text(r, 0, 0) != "t" || Text(r, 0, 1) != "t")
      throw PoolError(PoolError::NotAPool, m_name + " holds no pool (no table mirel_serials)");
    r = Exec("reading the pool's layout", "SELECT version FROM mirel_pool_version", {});
    if (PQntuples(r.get()) != 1 || Text(r, 0, 0) != std::to_string(kLayoutVersion))
      throw PoolError(PoolError::NotAPool, m_name + " holds a pool of a layout this program cannot read");
  }

  // The tables and the free numbers, or Exists when a pool is there.
  void Create(uint16_t first, uint16_t last) {
    Transaction("making the pool", [&] {
      Result r =
          Exec("making the pool",
               "SELECT to_regclass('mirel_serials') IS NOT NULL OR to_regclass('mirel_pool_version') IS NOT NULL", {});
      if (Text(r, 0, 0) == "t") throw PoolError(PoolError::Exists, m_name + " exists already");
      CreateTable("CREATE TABLE mirel_pool_version (version integer NOT NULL)");
      CreateTable(
          "CREATE TABLE mirel_serials ("
          " serial integer PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"
          " state text NOT NULL CHECK (state IN ('free', 'reserved', 'assigned', 'failed')),"
          " host text, port text, \"time\" text, serial_before integer, image_sha256 text)");
      // The reservation's lowest free number without a walk past every assigned one.
      Exec("making the pool", "CREATE INDEX mirel_serials_free ON mirel_serials (serial) WHERE state = 'free'", {});
      Exec("making the pool", "INSERT INTO mirel_pool_version (version) VALUES ($1)", {std::to_string(kLayoutVersion)});
      Exec(
          "making the pool",
          "INSERT INTO mirel_serials (serial, state) SELECT n, 'free' FROM generate_series($1::integer, $2::integer) n",
          {std::to_string(first), std::to_string(last)});
    });
  }

  std::optional<uint16_t> Reserve(const std::string& host, const std::string& port, const std::string& time) override {
    std::optional<uint16_t> serial;
    Transaction("reserving a number", [&] {
      // Another station's reservation in progress holds its row: skipped,
      // never waited for.
      Result r = Exec("reserving a number",
                      "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT 1 "
                      "FOR UPDATE SKIP LOCKED",
                      {});
      if (PQntuples(r.get()) == 0) return;
      const std::string number = Text(r, 0, 0);
      Exec("reserving a number",
           "UPDATE mirel_serials SET state = 'reserved', host = $2, port = $3, \"time\" = $4 WHERE serial = $1",
           {number, host, port, time});
      serial = static_cast<uint16_t>(std::stoul(number));
    });
    return serial;
  }

  void GiveBack(uint16_t serial) override {
    Change("giving back", serial,
           "UPDATE mirel_serials SET state = 'free', host = NULL, port = NULL, \"time\" = NULL "
           "WHERE serial = $1 AND state = 'reserved'",
           {});
  }

  void MarkAssigned(uint16_t serial, uint16_t serialBefore, const std::string& sha256,
                    const std::string& time) override {
    Change("marking assigned", serial,
           "UPDATE mirel_serials SET state = 'assigned', serial_before = $2, image_sha256 = $3, \"time\" = $4 "
           "WHERE serial = $1 AND state = 'reserved'",
           {std::to_string(serialBefore), sha256, time});
  }

  void MarkFailed(uint16_t serial, const std::string& time) override {
    Change("marking failed", serial,
           "UPDATE mirel_serials SET state = 'failed', \"time\" = $2 WHERE serial = $1 AND state = 'reserved'", {time});
  }

  std::optional<uint16_t> LowestFree() override {
    std::lock_guard<std::mutex> hold(m_lock);
    Reconnect();
    Result r = Exec("reading the pool", "SELECT min(serial) FROM mirel_serials WHERE state = 'free'", {});
    if (PQgetisnull(r.get(), 0, 0)) return std::nullopt;
    return static_cast<uint16_t>(std::stoul(Text(r, 0, 0)));
  }

  std::vector<uint16_t> FreeNumbers(size_t count) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Reconnect();
    Result r =
        Exec("reading the pool", "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT $1",
             {std::to_string(count)});
    std::vector<uint16_t> free;
    for (int row = 0; row < PQntuples(r.get()); ++row)
      free.push_back(static_cast<uint16_t>(std::stoul(Text(r, row, 0))));
    return free;
  }

  bool IsFree(uint16_t serial) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Reconnect();
    Result r = Exec("reading the pool", "SELECT 1 FROM mirel_serials WHERE serial = $1 AND state = 'free'",
                    {std::to_string(serial)});
    return PQntuples(r.get()) == 1;
  }

  PoolStanding Show() override {
    PoolStanding standing;
    // One snapshot: the counts and the list agree.
    Transaction(
        "reading the pool",
        [&] {
          Result r = Exec("reading the pool", "SELECT state, count(*) FROM mirel_serials GROUP BY state", {});
          for (int row = 0; row < PQntuples(r.get()); ++row) {
            const std::string state = Text(r, row, 0);
            const uint32_t count = static_cast<uint32_t>(std::stoul(Text(r, row, 1)));
            if (state == "free") standing.free = count;
            if (state == "reserved") standing.reserved = count;
            if (state == "assigned") standing.assigned = count;
            if (state == "failed") standing.failed = count;
          }
          r = Exec("reading the pool",
                   "SELECT serial, state, host, port, \"time\" FROM mirel_serials "
                   "WHERE state IN ('reserved', 'failed') ORDER BY serial",
                   {});
          for (int row = 0; row < PQntuples(r.get()); ++row)
            standing.out.push_back({static_cast<uint16_t>(std::stoul(Text(r, row, 0))), Text(r, row, 1),
                                    Text(r, row, 2), Text(r, row, 3), Text(r, row, 4)});
        },
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    return standing;
  }

  void Free(uint16_t serial) override {
    Transaction("freeing a number", [&] {
      Result r = Exec("freeing a number", "SELECT state FROM mirel_serials WHERE serial = $1 FOR UPDATE",
                      {std::to_string(serial)});
      if (PQntuples(r.get()) == 0)
        throw PoolError(PoolError::Refused, std::to_string(serial) + " is not a number of " + m_name);
      const std::string state = Text(r, 0, 0);
      if (state != "reserved" && state != "failed")
        throw PoolError(PoolError::Refused,
                        std::to_string(serial) + " is " + state + ": only a reserved or failed number is given back");
      Exec("freeing a number",
           "UPDATE mirel_serials SET state = 'free', host = NULL, port = NULL, \"time\" = NULL, "
           "serial_before = NULL, image_sha256 = NULL WHERE serial = $1",
           {std::to_string(serial)});
    });
  }

 private:
  // A connection the server dropped (a restart between two boards) is made
  // again before the next step; a step it broke has failed.
  void Reconnect() {
    if (PQstatus(m_conn.get()) == CONNECTION_OK) return;
    PQreset(m_conn.get());
    if (PQstatus(m_conn.get()) != CONNECTION_OK)
      throw PoolError(PoolError::Failed,
                      m_name + " cannot be reached: " + OneLine(PQerrorMessage(m_conn.get()), m_conn.get()));
    Exec("setting up the session", "SET synchronous_commit TO on", {});
  }

  Result Run(const std::string& sql, const Params& params) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    return Result(PQexecParams(m_conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0),
                  &PQclear);
  }

  static bool Succeeded(const Result& r) {
    return r && (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK);
  }

  std::string Why(const Result& r) const {
    return OneLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(m_conn.get()), m_conn.get());
  }

  Result Exec(const std::string& what, const std::string& sql, const Params& params) {
    Result r = Run(sql, params);
    if (!Succeeded(r)) throw PoolError(PoolError::Failed, m_name + ": " + what + " failed: " + Why(r));
    return r;
  }

  // A table another pool create made meanwhile is that pool.
  void CreateTable(const std::string& sql) {
    Result r = Run(sql, {});
    if (Succeeded(r)) return;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state && (std::string(state) == kDuplicateTable || std::string(state) == kUniqueViolation))
      throw PoolError(PoolError::Exists, m_name + " exists already");
    throw PoolError(PoolError::Failed, m_name + ": making the pool failed: " + Why(r));
  }

  static std::string Text(const Result& r, int row, int column) {
    return PQgetisnull(r.get(), row, column) ? std::string() : std::string(PQgetvalue(r.get(), row, column));
  }

  // `step` in one transaction, committed, or rolled back when it throws.
  void Transaction(const std::string& what, const std::function<void()>& step, const char* begin = "BEGIN") {
    std::lock_guard<std::mutex> hold(m_lock);
    Reconnect();
    Exec(what, begin, {});
    try {
      step();
    } catch (...) {
      Run("ROLLBACK", {});  // a broken connection has rolled back already
      throw;
    }
    Exec(what, "COMMIT", {});
  }

  // One row that must be reserved changes; any other state is a fault of
  // the caller or of a person who changed the pool meanwhile.
  void Change(const std::string& what, uint16_t serial, const std::string& sql, Params more) {
    more.insert(more.begin(), std::to_string(serial));
    Transaction(what, [&] {
      Result r = Exec(what, sql, more);
      if (std::string(PQcmdTuples(r.get())) != "1")
        throw PoolError(PoolError::Failed,
                        m_name + ": " + what + " " + std::to_string(serial) + " failed: it is not reserved");
    });
  }

  std::string m_name;
  std::unique_ptr<PGconn, decltype(&PQfinish)> m_conn{nullptr, &PQfinish};
  std::mutex m_lock;  // a station's boards share the one connection
};

}  // namespace

std::string PostgresDisplayName(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return "postgresql://";
  std::string rest = uri.substr(scheme + 3);
  std::string query;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  // User and password come before the last '@' ahead of the query.
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string kept;
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string parameter = query.substr(start, end - start);
    if (OneOf(parameter.substr(0, parameter.find('=')), std::begin(kShownParameters), std::end(kShownParameters)))
      kept += (kept.empty() ? "?" : "&") + parameter;
    start = end + 1;
  }
  return uri.substr(0, scheme + 3) + rest + kept;
}

std::unique_ptr<SerialPool> OpenPostgresPool(const std::string& uri) {
  auto pool = std::make_unique<PostgresPool>(uri);
  pool->CheckLayout();
  return pool;
}

void CreatePostgresPool(const std::string& uri, uint16_t first, uint16_t last) {
  if (first > last)
    throw PoolError(PoolError::Refused, "the range " + std::to_string(first) + "-" + std::to_string(last) +
                                            " is empty: its first number is above its last");
  PostgresPool(uri).Create(first, last);
}

}  // namespace flash

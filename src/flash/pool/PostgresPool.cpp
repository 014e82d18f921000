// The serial pool on a PostgreSQL server: the pool's tables and SQL, on a
// PgSession. One session per pool, each step one transaction.
#include "pool/PostgresPool.h"

#include "pool/PgSession.h"

#include <mutex>

namespace flash {
namespace {

// The layout of the pool's tables; a pool of layout 1 (before 'retired')
// is brought to it on open, any other is refused.
constexpr int kLayoutVersion = 2;
constexpr int kLayoutBeforeRetired = 1;
// SQLSTATEs of a pool create that lost the race to another one.
constexpr char kDuplicateTable[] = "42P07";
constexpr char kUniqueViolation[] = "23505";

constexpr char kStateCheck[] = "CHECK (state IN ('free', 'reserved', 'retired', 'assigned', 'failed'))";
constexpr char kRowColumns[] = "serial, state, host, port, \"time\", serial_before, image_sha256";

std::string Parameter(int n) {
  return "$" + std::to_string(n) + (n == 1 || n == 2 ? "::integer" : "::text");
}

PoolNumber NumberOf(const PgResult& r, int row) {
  PoolNumber number{static_cast<uint16_t>(r.Integer(row, 0)),
                    r.Text(row, 1),
                    r.Text(row, 2),
                    r.Text(row, 3),
                    r.Text(row, 4),
                    std::nullopt,
                    r.Text(row, 6)};
  if (!r.IsNull(row, 5)) number.serialBefore = static_cast<uint16_t>(r.Integer(row, 5));
  return number;
}

class PostgresPool : public SerialPool {
 public:
  explicit PostgresPool(const std::string& uri)
      : m_name("the serial pool " + PostgresDisplayName(uri)), m_db(uri, m_name) {}

  // The tables are there, in the layout this program reads (a pool of the
  // layout before is brought to it, every row kept).
  void CheckLayout() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_db.Transaction("reading the pool's layout", [&] {
      PgResult r = m_db.Exec("reading the pool's layout",
                             "SELECT to_regclass('mirel_serials') IS NOT NULL, "
                             "to_regclass('mirel_pool_version') IS NOT NULL");
      if (!r.Boolean(0, 0) || !r.Boolean(0, 1))
        throw PoolError(PoolError::NotAPool, m_name + " holds no pool (no table mirel_serials)");
      // The row locked: two stations opening an old pool at once bring it over once.
      r = m_db.Exec("reading the pool's layout", "SELECT version FROM mirel_pool_version FOR UPDATE");
      const long long version = r.Rows() == 1 ? r.Integer(0, 0) : 0;
      if (version == kLayoutBeforeRetired) return Migrate();
      if (version != kLayoutVersion)
        throw PoolError(PoolError::NotAPool, m_name + " holds a pool of a layout this program cannot read");
    });
  }

  // The tables and the free numbers, or Exists when anything of a pool is there.
  void Create(uint16_t first, uint16_t last) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_db.Transaction("making the pool", [&] {
      PgResult r = m_db.Exec("making the pool",
                             "SELECT to_regclass('mirel_serials') IS NOT NULL "
                             "OR to_regclass('mirel_pool_version') IS NOT NULL");
      if (r.Boolean(0, 0)) throw PoolError(PoolError::Exists, m_name + " holds a table of the pool's names already");
      CreateTable("CREATE TABLE mirel_pool_version (version integer NOT NULL)");
      CreateTable(std::string("CREATE TABLE mirel_serials (") +
                  " serial integer PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"
                  " state text NOT NULL CONSTRAINT mirel_serials_state_check " +
                  kStateCheck + "," +
                  " host text, port text, \"time\" text, serial_before integer, image_sha256 text)");
      // The reservation's lowest free number without a walk past every assigned one.
      m_db.Exec("making the pool", "CREATE INDEX mirel_serials_free ON mirel_serials (serial) WHERE state = 'free'");
      m_db.Exec("making the pool", "INSERT INTO mirel_pool_version (version) VALUES ($1::integer)",
                {std::to_string(kLayoutVersion)});
      m_db.Exec("making the pool",
                "INSERT INTO mirel_serials (serial, state) "
                "SELECT n, 'free' FROM generate_series($1::integer, $2::integer) n",
                {std::to_string(first), std::to_string(last)});
    });
  }

  std::optional<uint16_t> Reserve(const std::string& host, const std::string& port, const std::string& time) override {
    std::lock_guard<std::mutex> hold(m_lock);
    std::optional<uint16_t> serial;
    m_db.Transaction("reserving a number", [&] {
      // Another station's reservation in progress holds its row: skipped,
      // never waited for.
      PgResult r = m_db.Exec("reserving a number",
                             "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT 1 "
                             "FOR UPDATE SKIP LOCKED");
      if (r.Rows() == 0) return;
      const std::string number = r.Text(0, 0);
      PgResult reserved = m_db.Exec("reserving a number",
                                    "UPDATE mirel_serials SET state = 'reserved', host = $2::text, port = $3::text, "
                                    "\"time\" = $4::text WHERE serial = $1::integer AND state = 'free'",
                                    {number, host, port, time});
      if (reserved.Affected() != 1) throw PoolError(PoolError::Failed, m_name + ": reserving " + number + " failed");
      serial = static_cast<uint16_t>(std::stoul(number));
    });
    return serial;
  }

  std::optional<uint16_t> LowestFree() override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_db.Reconnect();
    PgResult r = m_db.Exec("reading the pool", "SELECT min(serial) FROM mirel_serials WHERE state = 'free'");
    if (r.IsNull(0, 0)) return std::nullopt;
    return static_cast<uint16_t>(r.Integer(0, 0));
  }

  std::vector<uint16_t> FreeNumbers(size_t count) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_db.Reconnect();
    PgResult r = m_db.Exec("reading the pool",
                           "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT $1::integer",
                           {std::to_string(count)});
    std::vector<uint16_t> free;
    for (int row = 0; row < r.Rows(); ++row) free.push_back(static_cast<uint16_t>(r.Integer(row, 0)));
    return free;
  }

  std::optional<PoolNumber> Lookup(uint16_t serial) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_db.Reconnect();
    PgResult r = m_db.Exec("reading the pool",
                           std::string("SELECT ") + kRowColumns + " FROM mirel_serials WHERE serial = $1::integer",
                           {std::to_string(serial)});
    if (r.Rows() == 0) return std::nullopt;
    return NumberOf(r, 0);
  }

  PoolStanding Show() override {
    std::lock_guard<std::mutex> hold(m_lock);
    PoolStanding standing;
    // One snapshot: the counts and the list agree.
    m_db.Transaction(
        "reading the pool",
        [&] {
          PgResult r = m_db.Exec("reading the pool", "SELECT state, count(*) FROM mirel_serials GROUP BY state");
          for (int row = 0; row < r.Rows(); ++row)
            standing.Count(r.Text(row, 0), static_cast<uint32_t>(r.Integer(row, 1)));
          r = m_db.Exec("reading the pool", std::string("SELECT ") + kRowColumns +
                                                " FROM mirel_serials WHERE state IN ('reserved', 'retired', 'failed') "
                                                "ORDER BY serial");
          for (int row = 0; row < r.Rows(); ++row) standing.out.push_back(NumberOf(r, row));
        },
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    return standing;
  }

  std::string Name() const override { return m_name; }

 protected:
  bool Apply(PoolStep step, uint16_t serial, const BoardMarks& marks) override {
    std::lock_guard<std::mutex> hold(m_lock);
    bool changed = false;
    m_db.Transaction(RuleOf(step).verb, [&] {
      changed = m_db.Exec(RuleOf(step).verb, StepSql(step, Parameter), StepValues(serial, marks)).Affected() == 1;
    });
    return changed;
  }

 private:
  // Layout 1 to 2: the state 'retired' allowed; every row stays as it was.
  void Migrate() {
    const char* what = "bringing the pool to this program's layout";
    m_db.Exec(what, "ALTER TABLE mirel_serials DROP CONSTRAINT IF EXISTS mirel_serials_state_check");
    m_db.Exec(what, std::string("ALTER TABLE mirel_serials ADD CONSTRAINT mirel_serials_state_check ") + kStateCheck);
    m_db.Exec(what, "UPDATE mirel_pool_version SET version = $1::integer", {std::to_string(kLayoutVersion)});
  }

  // A table another pool create made meanwhile is that pool.
  void CreateTable(const std::string& sql) {
    const std::string state = m_db.TryExec("making the pool", sql);
    if (state.empty()) return;
    if (state == kDuplicateTable || state == kUniqueViolation)
      throw PoolError(PoolError::Exists, m_name + " exists already");
    throw PoolError(PoolError::Failed, m_name + ": making the pool failed (SQLSTATE " + state + ")");
  }

  std::string m_name;
  PgSession m_db;
  std::mutex m_lock;  // a station's boards share the one session
};

}  // namespace

std::unique_ptr<SerialPool> OpenPostgresPool(const std::string& uri) {
  RefusePgSecrets(uri, PostgresDisplayName(uri));
  auto pool = std::make_unique<PostgresPool>(uri);
  pool->CheckLayout();
  return pool;
}

void CreatePostgresPool(const std::string& uri, uint16_t first, uint16_t last) {
  RefusePgSecrets(uri, PostgresDisplayName(uri));
  PostgresPool(uri).Create(first, last);
}

}  // namespace flash

// Which database a pool location names: the only place that knows.
#include "SerialPool.h"

#include "SqlitePool.h"

namespace flash {

namespace {

constexpr const char* kServerSchemes[] = {"postgresql://", "postgres://"};
constexpr char kNoServerPools[] = "PostgreSQL pools are not in this build of mirel-flash";

// Searching backwards from position 0 can match only at the start, so this is a prefix test, and
// case counts. The result 0 means no server scheme.
size_t SchemeLength(const std::string& where) {
  for (const char* scheme : kServerSchemes)
    if (where.rfind(scheme, 0) == 0) return std::char_traits<char>::length(scheme);
  return 0;
}

}  // namespace

bool IsServerPool(const std::string& where) {
  return SchemeLength(where) > 0;
}

std::string PoolDisplayName(const std::string& where) {
  const size_t scheme = SchemeLength(where);
  if (scheme == 0) return where;
  // scheme://[user[:password]@]host[:port][/db][?options]: no user part,
  // and no options, which may carry a password too.
  std::string shown = where.substr(0, where.find('?'));
  const size_t authorityEnd = shown.find('/', scheme);
  const size_t at = shown.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at != std::string::npos && at >= scheme) shown.erase(scheme, at + 1 - scheme);
  return shown;
}

std::unique_ptr<SerialPool> OpenSerialPool(const std::string& where) {
  // The message names the pool by its display name, because `where` may hold a password.
  if (IsServerPool(where)) throw PoolError(PoolError::Unreachable, PoolDisplayName(where) + ": " + kNoServerPools);
  return OpenSqlitePool(where);
}

void CreateSerialPool(const std::string& where, uint16_t first, uint16_t last) {
  if (IsServerPool(where)) throw PoolError(PoolError::Unreachable, PoolDisplayName(where) + ": " + kNoServerPools);
  CreateSqlitePool(where, first, last);
}

}  // namespace flash

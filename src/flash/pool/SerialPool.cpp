// Which database a pool location names: the only place that knows. A
// server's pool is opened through the PostgreSQL module, loaded only then.
#include "pool/SerialPool.h"

#include "pool/PostgresName.h"
#include "pool/ServerPoolModule.h"
#include "pool/SqlitePool.h"

namespace flash {

namespace {

constexpr const char* kServerSchemes[] = {"postgresql://", "postgres://"};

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
  return IsServerPool(where) ? PostgresDisplayName(where) : where;
}

std::unique_ptr<SerialPool> OpenSerialPool(const std::string& where) {
  return IsServerPool(where) ? LoadServerPoolBackend(where).open(where) : OpenSqlitePool(where);
}

void CreateSerialPool(const std::string& where, uint16_t first, uint16_t last) {
  if (IsServerPool(where))
    LoadServerPoolBackend(where).create(where, first, last);
  else
    CreateSqlitePool(where, first, last);
}

}  // namespace flash

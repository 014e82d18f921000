// Which backend a location names: the only place that knows. A server's
// pool goes through mirel-flash's PostgreSQL module, loaded only then.
#include "pool/SerialPool.h"

#include "pool/PostgresName.h"
#include "pool/ServerPoolModule.h"
#include "pool/SqlitePool.h"

#include <iterator>

namespace flash {

namespace {

// One row of the table of backends: a third backend is one more row.
struct Backend {
  std::vector<const char*> schemes;  // empty: any location without a scheme of another row (a file)
  std::string (*displayName)(const std::string& where);
  std::unique_ptr<SerialPool> (*open)(const std::string& where);
  void (*create)(const std::string& where, uint16_t first, uint16_t last);
};

std::string AsGiven(const std::string& where) {
  return where;
}

std::unique_ptr<SerialPool> OpenServerPool(const std::string& where) {
  return LoadServerPoolBackend(where).open(where);
}

void CreateServerPool(const std::string& where, uint16_t first, uint16_t last) {
  LoadServerPoolBackend(where).create(where, first, last);
}

const Backend kBackends[] = {
    {{"postgresql://", "postgres://"}, PostgresDisplayName, OpenServerPool, CreateServerPool},
    {{}, AsGiven, OpenSqlitePool, CreateSqlitePool},
};

bool Names(const Backend& backend, const std::string& where) {
  for (const char* scheme : backend.schemes)
    if (where.rfind(scheme, 0) == 0) return true;
  return false;
}

const Backend& BackendOf(const std::string& where) {
  for (const Backend& backend : kBackends)
    if (Names(backend, where)) return backend;
  return kBackends[std::size(kBackends) - 1];
}

}  // namespace

bool IsServerPool(const std::string& where) {
  return !BackendOf(where).schemes.empty();
}

std::string PoolDisplayName(const std::string& where) {
  return BackendOf(where).displayName(where);
}

std::unique_ptr<SerialPool> OpenSerialPool(const std::string& where) {
  return BackendOf(where).open(where);
}

void CreateSerialPool(const std::string& where, uint16_t first, uint16_t last) {
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  if (first > last)
    throw PoolError(PoolError::Refused, "the range " + range + " is empty: its first number is above its last");
  if (last == kErasedSerial)
    throw PoolError(PoolError::Refused, "the range " + range + " holds " + std::to_string(kErasedSerial) +
                                            ", the serial of an erased board, which no board can be given; "
                                            "end the range at " +
                                            std::to_string(kErasedSerial - 1) + " or below");
  BackendOf(where).create(where, first, last);
}

}  // namespace flash

// Opens the PostgreSQL module of mirel-flash when a pool on a server is named.
#include "pool/ServerPoolModule.h"

#include "platform/SharedModule.h"
#include "pool/PostgresName.h"

#include <cstring>

namespace flash {

namespace {

using Entry = const ServerPoolBackend* (*)();

[[noreturn]] void Missing(const std::string& where, const std::string& why) {
  throw PoolError(PoolError::Unreachable,
                  "the serial pool " + PostgresDisplayName(where) +
                      " cannot be opened: mirel-flash's PostgreSQL client cannot be loaded: " + why);
}

}  // namespace

const ServerPoolBackend& LoadServerPoolBackend(const std::string& where) {
  std::string why;
  // Opened again for each pool: the loader counts it, and it stays open.
  std::unique_ptr<platform::SharedModule> module = platform::SharedModule::Open(ServerPoolModulePath(), why);
  if (!module) Missing(where, why);
  const auto entry = reinterpret_cast<Entry>(module->Find(kServerPoolEntry, why));
  if (!entry) Missing(where, why);
  const ServerPoolBackend* backend = entry();
  if (!backend || !backend->version || std::strcmp(backend->version, MIREL_VERSION) != 0 || !backend->open ||
      !backend->create)
    Missing(where, std::string(ServerPoolModulePath()) + " is of version " +
                       (backend && backend->version ? backend->version : "unknown") + ", not " + MIREL_VERSION);
  return *backend;
}

}  // namespace flash

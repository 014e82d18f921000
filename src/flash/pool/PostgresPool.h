// The serial pool in a PostgreSQL database that every station of a line
// shares (postgresql:// and postgres:// URIs), on libpq. Credentials come
// only from libpq's own sources (~/.pgpass, PGPASSFILE, a service file,
// peer or certificate authentication): a URI that carries a password is
// refused before anything is opened. Built into mirel-flash's PostgreSQL
// module (pool/ServerPoolModule.h), never into the program itself.
#pragma once

#include "pool/PostgresName.h"
#include "pool/SerialPool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace flash {

// The existing pool in the database at `uri`.
std::unique_ptr<SerialPool> OpenPostgresPool(const std::string& uri);
// Makes the pool at `uri` with the free numbers first..last.
void CreatePostgresPool(const std::string& uri, uint16_t first, uint16_t last);

}  // namespace flash

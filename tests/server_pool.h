// The serial pool on the test's PostgreSQL server, read straight from its
// table.
#pragma once

#include "pg_cluster.h"
#include "pool_fixture.h"

namespace flashtest {

// Every row of the pool in `database`, by serial, as the server holds it.
std::map<int, PoolRow> ServerPoolRows(const pgtest::Cluster& cluster, const std::string& database);

}  // namespace flashtest

// The serial pool on the test's PostgreSQL server, read straight from its
// table.
#pragma once

#include "pg_cluster.h"
#include "pool_fixture.h"

#include <memory>
#include <string>

namespace flashtest {

// Starts a throwaway server in `folder` into `cluster`, with an empty
// `database`, and gives the pool's URI; empty when the server did not start.
std::string StartServerPool(std::unique_ptr<pgtest::Cluster>& cluster, const std::string& folder,
                            const std::string& database);

// Every row of the pool in `database`, by serial, as the server holds it.
std::map<int, PoolRow> ServerPoolRows(const pgtest::Cluster& cluster, const std::string& database);

}  // namespace flashtest

// The serial pool in an SQLite file: the embedded default, for the stations
// of one PC. Several processes may share the file; each step waits for the
// lock a while rather than fail because another holds it for a moment.
#pragma once

#include "pool/SerialPool.h"

#include <memory>
#include <string>

namespace flash {

// The pool in the file at `path`; PoolError when there is none there.
std::unique_ptr<SerialPool> OpenSqlitePool(const std::string& path);
// Makes a new pool file at `path` holding first..last, all free.
void CreateSqlitePool(const std::string& path, uint16_t first, uint16_t last);

}  // namespace flash

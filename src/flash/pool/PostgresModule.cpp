// The entry of mirel-flash's PostgreSQL module: the only symbol it exports.
#include "pool/PostgresPool.h"
#include "pool/ServerPoolModule.h"

namespace {

const flash::ServerPoolBackend kBackend = {MIREL_VERSION, &flash::OpenPostgresPool, &flash::CreatePostgresPool};

}  // namespace

extern "C" __attribute__((visibility("default"))) const flash::ServerPoolBackend* mirel_server_pool_backend() {
  return &kBackend;
}

// The entry of mirel-flash's PostgreSQL module: the only symbol it exports.
#include "pool/PostgresPool.h"
#include "platform/SharedModule.h"
#include "pool/ServerPoolModule.h"

namespace {

const flash::ServerPoolBackend kBackend = {MIREL_VERSION, &flash::OpenPostgresPool, &flash::CreatePostgresPool};

}  // namespace

extern "C" MIREL_MODULE_EXPORT const flash::ServerPoolBackend* mirel_server_pool_backend() {
  return &kBackend;
}

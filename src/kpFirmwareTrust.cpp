#include "kpFirmwareTrust.h"

#include <sodium.h>

namespace {

// libsodium picks its implementations once; every entry point here calls
// this first (sodium_init may be called again and from any thread).
void SodiumReady() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string kpSha256Hex(const unsigned char* bytes, size_t size) {
  SodiumReady();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes, size);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// libFuzzer target: a minisign public key file, a signature file and the
// bytes they sign, as one input (KEY NUL SIGNATURE NUL FILE). The parsers
// must refuse anything they cannot read whole without touching a byte past
// it; what verifies must stop verifying when a byte of the file changes.
#include "kpFirmwareTrust.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Splits off the part before the next NUL (all that is left when there is none).
std::string_view Next(std::string_view* rest) {
  const size_t end = rest->find('\0');
  const std::string_view part = rest->substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view() : rest->substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Each part in a buffer of its own size, so the sanitizer sees a read past it.
  const std::string keyText(Next(&rest));
  const std::string signatureText(Next(&rest));
  std::vector<unsigned char> file(rest.begin(), rest.end());

  kpMinisignKey key;
  kpMinisignSignature signature;
  std::string why;
  const bool keyParsed = kpParseMinisignKey(keyText, &key, &why);
  if (!keyParsed && why.empty()) std::abort();  // a refusal always says why
  why.clear();
  const bool signatureParsed = kpParseMinisignSignature(signatureText, &signature, &why);
  if (!signatureParsed && why.empty()) std::abort();
  if (keyParsed && (kpKeyIdText(key.id).empty() || kpKeyIdText(key.id).size() > 2 * kpMinisignKeyIdSize)) std::abort();
  if (!keyParsed || !signatureParsed) return 0;

  why.clear();
  if (!kpVerifyMinisign(signature, key, file.data(), file.size(), &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (signature.keyId != key.id) std::abort();
  // Verified: any change to the file, or to the trusted comment, must fail.
  file.push_back(0);
  if (kpVerifyMinisign(signature, key, file.data(), file.size(), &why)) std::abort();
  file.pop_back();
  signature.trustedComment += ' ';
  if (kpVerifyMinisign(signature, key, file.data(), file.size(), &why)) std::abort();
  return 0;
}

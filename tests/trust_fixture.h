// Keys and signatures made by the real minisign tool, and the trust folder
// (trusted-keys/ and policy) of a program built with a folder of its own
// (mirel_trust_folder in src/CMakeLists.txt), so that no test touches the
// machine's /etc.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace trusttest {

// A key pair without a password (minisign -G -W), in `folder`.
struct KeyPair {
  std::string publicKey;  // NAME.pub
  std::string secretKey;  // NAME.key
};
KeyPair MakeKeys(const std::string& folder, const std::string& name);

// minisign -S: signs `file` into `file.minisig`; legacy gives the "Ed" form
// (-l), `trustedComment` is -t when not empty. False (a test failure added)
// when minisign failed.
bool Sign(const KeyPair& keys, const std::string& file, bool legacy = false, const std::string& trustedComment = "");

// The file's bytes as text, and a file written from text.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Changes line `n` (from 0) of a text file.
void EditLine(const std::string& path, size_t n, const std::function<void(std::string&)>& change);

// A program's trust folder, emptied when made and removed when done.
class TrustFolder {
 public:
  explicit TrustFolder(const std::string& folder);
  ~TrustFolder();
  TrustFolder(const TrustFolder&) = delete;
  TrustFolder& operator=(const TrustFolder&) = delete;

  // Copies a public key file into trusted-keys/ under `name`.
  void Trust(const std::string& publicKey, const std::string& name);
  // Writes trusted-keys/NAME with these bytes.
  void TrustText(const std::string& name, const std::string& text);
  // Writes the policy file.
  void Policy(const std::string& text);

 private:
  std::string m_folder;
};

}  // namespace trusttest

/*
 * Runs the minisign program to make keys and signatures, and lays out a trust folder for the
 * program under test. Key making and signing go through one runner that turns a non-zero exit into
 * a gtest failure, while the folder's writes go through WriteText. A test makes a TrustFolder
 * first, because its constructor wipes what an earlier run left, then adds keys and a policy.
 */
#include "trust_fixture.h"

#include "process_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace trusttest {

namespace {

bool Minisign(const std::vector<std::string>& args) {
  std::vector<std::string> line = {"minisign"};
  line.insert(line.end(), args.begin(), args.end());
  harness::Start how;
  how.withoutPreload = true;
  const harness::Outcome outcome = harness::RunProgram(line, std::chrono::seconds(30), how);
  // EXPECT records the failure with minisign's error output but lets the test go on, so the caller
  // still gets false.
  EXPECT_EQ(outcome.status, 0) << "minisign failed: " << outcome.err;
  return outcome.status == 0;
}

}  // namespace

KeyPair MakeKeys(const std::string& folder, const std::string& name) {
  KeyPair keys{folder + "/" + name + ".pub", folder + "/" + name + ".key"};
  // -f overwrites key files of the same name left in the folder.
  Minisign({"-G", "-W", "-f", "-p", keys.publicKey, "-s", keys.secretKey});
  return keys;
}

bool Sign(const KeyPair& keys, const std::string& file, bool legacy, const std::string& trustedComment) {
  std::vector<std::string> args = {"-S", "-s", keys.secretKey, "-m", file};
  if (legacy) args.push_back("-l");
  if (!trustedComment.empty()) {
    args.push_back("-t");
    args.push_back(trustedComment);
  }
  const bool signed_ = Minisign(args);
  chmod((file + ".minisig").c_str(), 0644);  // readable by the unprivileged runs too
  return signed_;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  EXPECT_TRUE(bool(out)) << path;
  chmod(path.c_str(), 0644);
}

void EditLine(const std::string& path, size_t n, const std::function<void(std::string&)>& change) {
  std::string text = ReadText(path);
  size_t at = 0;
  // Each pass moves just past the next newline: in "ab\ncd\n", n = 1 gives at = 3.
  for (size_t k = 0; k < n; ++k) at = text.find('\n', at) + 1;
  std::string line = text.substr(at, text.find('\n', at) - at);
  // Taken before the change, which may lengthen or shorten the line; its newline is not part of
  // it.
  const size_t length = line.size();
  change(line);
  WriteText(path, text.replace(at, length, line));
}

TrustFolder::TrustFolder(const std::string& folder) : m_folder(folder) {
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
  std::filesystem::create_directories(m_folder + "/trusted-keys");
  // Set explicitly, since the umask may have narrowed the mode at creation.
  std::filesystem::permissions(m_folder, std::filesystem::perms(0755));
  std::filesystem::permissions(m_folder + "/trusted-keys", std::filesystem::perms(0755));
}

TrustFolder::~TrustFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

void TrustFolder::Trust(const std::string& publicKey, const std::string& name) {
  TrustText(name, ReadText(publicKey));
}

void TrustFolder::TrustText(const std::string& name, const std::string& text) {
  WriteText(m_folder + "/trusted-keys/" + name, text);
}

void TrustFolder::Policy(const std::string& text) {
  WriteText(m_folder + "/policy", text);
}

}  // namespace trusttest

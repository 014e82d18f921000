/*
 * Restarts the process through umockdev-wrapper when LD_PRELOAD does not yet name the preload
 * library. The new run enters with the same arguments, finds the library and returns at once, so
 * whatever ran before the call runs twice. The environment carries the state from one run to the
 * next.
 */
#include "umockdev/Preload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef MIREL_UMOCKDEV_WRAPPER
#define MIREL_UMOCKDEV_WRAPPER "umockdev-wrapper"
#endif

namespace mirel {
namespace {

constexpr const char* kPreloadName = "libumockdev-preload";
constexpr const char* kWrapperName = "umockdev-wrapper";
// The preload comes first in LD_PRELOAD, which ASan would refuse.
constexpr const char* kAsanOption = "verify_asan_link_order=0";
constexpr int kExitSoftware = 70;  // EX_SOFTWARE

std::string FindWrapper() {
  const std::string configured = MIREL_UMOCKDEV_WRAPPER;
  if (configured.find('/') != std::string::npos && access(configured.c_str(), X_OK) == 0) return configured;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5), start goes 0, 3, 6. The bound keeps start within the string, past which
  // substr would throw.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + kWrapperName;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string SelfPath(const char* argv0) {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminating zero, so the length comes from n.
  if (n > 0) return std::string(buffer.data(), static_cast<size_t>(n));
  return argv0;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "cannot run under umockdev's preload: %s\n", why.c_str());
  std::exit(kExitSoftware);
}

}  // namespace

bool UnderUmockdevPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, kPreloadName) != nullptr;
}

void EnsureUmockdevPreload(char** argv) {
  if (UnderUmockdevPreload()) return;
  // Must precede the setenv below, or the first run would fail here too.
  if (std::getenv(kUmockdevReexecVariable)) Fail("umockdev-wrapper did not set LD_PRELOAD");
  const std::string wrapper = FindWrapper();
  if (wrapper.empty()) Fail("umockdev-wrapper not found on PATH");
  setenv(kUmockdevReexecVariable, "1", 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan ? asan : "";
  // A setting already there is kept, whatever its value. Otherwise "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  if (options.find("verify_asan_link_order") == std::string::npos) {
    if (!options.empty()) options += ":";
    options += kAsanOption;
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  const std::string self = SelfPath(argv[0]);
  // Holds pointers into wrapper and self, which must outlive the execv.
  std::vector<char*> args;
  args.push_back(const_cast<char*>(wrapper.c_str()));
  args.push_back(const_cast<char*>(self.c_str()));
  for (char** arg = argv + 1; *arg; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  execv(wrapper.c_str(), args.data());
  // Reached only when execv failed, since success never returns.
  Fail(wrapper + ": " + std::strerror(errno));
}

}  // namespace mirel

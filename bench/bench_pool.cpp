// The pool itself, without a device: PROCESSES processes open the pool at
// POOL at once and each reserves COUNT numbers, one committed transaction
// a number, as stations that number boards side by side would. It prints
// the reservations a second over the whole run, from the first fork to the
// last child's end, and checks afterwards that the pool holds exactly that
// many reserved numbers (none handed out twice, none lost).
//
// usage: bench_pool POOL PROCESSES COUNT
#include "pool/SerialPool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_pool: %s\n", what.c_str());
  std::exit(1);
}

unsigned long Count(const char* what, const char* text) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n == 0) Fail(std::string(what) + ": not a count: " + text);
  return n;
}

// UTC, as the production record writes it.
std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

// One process's share; its exit status says whether every reservation
// got a number.
int Reserve(const std::string& where, unsigned long count, unsigned long index) {
  try {
    const std::unique_ptr<flash::SerialPool> pool = flash::OpenSerialPool(where);
    const std::string port = "bench-" + std::to_string(index);
    for (unsigned long n = 0; n < count; ++n) {
      if (!pool->Reserve("bench", port, Now())) {
        std::fprintf(stderr, "bench_pool: the pool ran out after %lu numbers in process %lu\n", n, index);
        return 1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pool: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: bench_pool POOL PROCESSES COUNT");
  const std::string where = argv[1];
  const unsigned long processes = Count("PROCESSES", argv[2]);
  const unsigned long count = Count("COUNT", argv[3]);

  const Clock::time_point start = Clock::now();
  std::vector<pid_t> children;
  for (unsigned long i = 0; i < processes; ++i) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) _exit(Reserve(where, count, i));
    children.push_back(pid);
  }
  bool failed = false;
  for (const pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) Fail("a reserving process failed");

  const unsigned long total = processes * count;
  try {
    const flash::PoolStanding standing = flash::OpenSerialPool(where)->Show();
    if (standing.reserved != total || standing.out.size() != total)
      Fail("the pool holds " + std::to_string(standing.reserved) + " reserved numbers, not " + std::to_string(total));
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  std::printf("%lu reservations by %lu processes at once in %.3f s: %.0f/s\n", total, processes, seconds,
              double(total) / seconds);
  return 0;
}

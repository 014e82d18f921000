// Runs two commands as paired rounds (bench_rounds.h): in each round ours
// and the baseline back to back, which one first alternating, until the
// median of the rounds' wall-clock ratios is known to +-AGREE/2, or MAX
// rounds. Beside the wall-clock time it takes each side's CPU time, user
// plus system, from the child's rusage (wait4: the child and every
// descendant it waited for), which the machine's other work moves far less.
// The commands' output goes to /dev/null; one that fails ends the
// benchmark. The last line reads "NAME ratio: X.XX (...)".
//
// usage: bench_pair NAME [--min N] [--max N] [--agree X] OURS... --vs BASELINE...
#include "bench_rounds.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user + system
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_pair: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

std::string Joined(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
  return text;
}

Run RunOnce(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail(std::string("wait4: ") + std::strerror(errno));
  }
  Run run;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
         "): " + Joined(command));
  return run;
}

size_t Count(const char* option, const char* text) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n == 0) Fail(std::string(option) + ": not a count: " + text);
  return size_t(n);
}

struct Side {
  std::vector<std::string> command;
  std::vector<Run> runs;

  std::vector<double> Of(double Run::*field) const {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(run.*field);
    return values;
  }
};

void Report(const char* name, const Side& side) {
  const std::vector<double> wall = side.Of(&Run::wall);
  std::printf("  %-9s %.3f s (%.3f-%.3f), CPU %.3f s\n", name, benchrounds::Median(wall),
              *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
              benchrounds::Median(side.Of(&Run::cpu)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: bench_pair NAME [--min N] [--max N] [--agree X] OURS... --vs BASELINE...");
  const std::string name = argv[1];
  benchrounds::Plan plan;
  int at = 2;
  for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0 && std::strcmp(argv[at], "--vs") != 0; at += 2) {
    if (std::strcmp(argv[at], "--min") == 0) {
      plan.minRounds = Count(argv[at], argv[at + 1]);
    } else if (std::strcmp(argv[at], "--max") == 0) {
      plan.maxRounds = Count(argv[at], argv[at + 1]);
    } else if (std::strcmp(argv[at], "--agree") == 0) {
      plan.agree = std::atof(argv[at + 1]);
      if (!(plan.agree > 0)) Fail(std::string("--agree: not a positive number: ") + argv[at + 1]);
    } else {
      Fail(std::string("unknown option ") + argv[at]);
    }
  }
  if (plan.minRounds > plan.maxRounds) Fail("--min is more than --max");
  Side ours, base;
  Side* filling = &ours;
  for (; at < argc; ++at) {
    if (std::strcmp(argv[at], "--vs") == 0 && filling == &ours) {
      filling = &base;
    } else {
      filling->command.push_back(argv[at]);
    }
  }
  if (ours.command.empty() || base.command.empty()) Fail("two commands, apart by --vs, are needed");

  // One warm-up run each: caches, the first start of each program.
  RunOnce(ours.command);
  RunOnce(base.command);
  std::vector<double> ratios, cpuRatios;
  while (!benchrounds::Enough(ratios, plan)) {
    const bool oursFirst = benchrounds::OursFirst(ratios.size());
    Side& first = oursFirst ? ours : base;
    Side& second = oursFirst ? base : ours;
    first.runs.push_back(RunOnce(first.command));
    second.runs.push_back(RunOnce(second.command));
    ratios.push_back(ours.runs.back().wall / base.runs.back().wall);
    double cpuRatio = 0;
    if (benchrounds::CpuRatio(ours.runs.back().cpu, base.runs.back().cpu, cpuRatio)) cpuRatios.push_back(cpuRatio);
  }
  std::printf("%s: %zu rounds, ours and the baseline back to back in alternating order:\n", name.c_str(),
              ratios.size());
  Report("ours", ours);
  Report("baseline", base);
  std::printf("  rounds' ratios %.2f-%.2f, their median known to +-%.3f (95 %%); ",
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              benchrounds::MedianHalfWidth(ratios));
  if (cpuRatios.empty())
    std::printf("no CPU time ratio: in every round a side used no CPU time that the clock saw\n");
  else
    std::printf("CPU time ratio %.2f +-%.3f (%zu rounds where both sides used CPU time)\n",
                benchrounds::Median(cpuRatios), benchrounds::MedianHalfWidth(cpuRatios), cpuRatios.size());
  std::printf("%s ratio: %.2f (CPU %.3f s ours, %.3f s baseline)\n", name.c_str(), benchrounds::Median(ratios),
              benchrounds::Median(ours.Of(&Run::cpu)), benchrounds::Median(base.Of(&Run::cpu)));
  return 0;
}

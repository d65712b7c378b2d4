/*
 * Burns a fixed share of one core in a forked child, on the core of whichever thread of the target
 * used the most CPU lately. The constructor forks, the child stays in the duty cycle of Run, and
 * the destructor kills and reaps it. Run samples the tick counts of the target's threads from
 * /proc, compares them with the previous sample and pins itself to the core of the thread that
 * advanced most.
 */
#include "BusyNeighbour.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadSample {
  long long ticks = 0;
  int cpu = -1;
};

// utime + stime and the core a thread last ran on, from /proc/<pid>/task/<tid>/stat.
bool ReadThread(pid_t pid, const char* tid, ThreadSample& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The thread's name stands in parentheses and may hold spaces or a ')' itself, so the fields are
  // counted from after the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th, processor the 39th.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) out.ticks = std::atoll(field.c_str());
    if (index == 15) out.ticks += std::atoll(field.c_str());
    if (index == 39) {
      out.cpu = std::atoi(field.c_str());
      return true;
    }
  }
  return false;
}

// The core of the thread of `pid` that spent the most since the last call; -1 when none.
int BusiestCore(pid_t pid, std::unordered_map<std::string, long long>& last) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  // Kept apart from -1: Run ends on -2, but on -1 it only leaves its affinity as it is.
  if (dir == nullptr) return -2;
  long long most = -1;
  int core = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ThreadSample s;
    if (!ReadThread(pid, entry->d_name, s)) continue;
    auto& before = last[entry->d_name];
    // A thread seen for the first time has 0 here, so its whole lifetime counts as spent.
    const long long spent = s.ticks - before;
    before = s.ticks;
    if (spent > most) {
      most = spent;
      core = s.cpu;
    }
  }
  ::closedir(dir);
  return core;
}

}  // namespace

void BusyNeighbour::Run(pid_t target, int sharePercent) {
  constexpr auto kPeriod = std::chrono::microseconds(4000);
  // For a share of 25 this is 1000 of the 4000 us; the rest of the period is slept.
  const auto busy = kPeriod * sharePercent / 100;
  std::unordered_map<std::string, long long> last;
  auto nextLook = Clock::now();
  volatile unsigned sink = 0;
  for (;;) {
    const auto start = Clock::now();
    if (start >= nextLook) {
      nextLook = start + std::chrono::milliseconds(100);
      const int core = BusiestCore(target, last);
      if (core == -2) return;
      if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        ::sched_setaffinity(0, sizeof(set), &set);
      }
    }
    while (Clock::now() - start < busy) sink = sink + 1;
    std::this_thread::sleep_until(start + kPeriod);
  }
}

BusyNeighbour::BusyNeighbour(pid_t target, int sharePercent) {
  child_ = ::fork();
  if (child_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Run(target, sharePercent);
    ::_exit(0);
  }
}

BusyNeighbour::~BusyNeighbour() {
  // After a failed fork child_ is -1, and kill(-1) would signal every process this one may signal.
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace bench

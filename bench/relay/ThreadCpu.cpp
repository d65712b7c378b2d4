/*
 * Reads CPU and run-queue figures for threads of the running process from /proc/self/task. A
 * caller finds a thread id with ThreadNamed or lists them with AllThreadsCpu. The figures are
 * totals since a thread began, so the cost of an interval is the difference of two readings, which
 * ThreadsCpuSince forms for two listings. No state is kept between calls, and a failed read gives
 * 0 instead of an error.
 */
#include "ThreadCpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

double ThreadWaitSeconds(pid_t tid) {
  const int fd = ::open(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(),
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 256> buffer;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (got <= 0) return 0;
  // strtoull stops at a non-digit, so the text needs a terminator; the read left one byte free for
  // it.
  buffer[static_cast<std::size_t>(got)] = 0;
  // Time on a core, time waiting for one (both in ns), time slices.
  char* end = nullptr;
  // Parsed just to move `end` past the first number: "5000 2000000000 7" returns 2.0.
  std::strtoull(buffer.data(), &end, 10);
  return static_cast<double>(std::strtoull(end, nullptr, 10)) / 1e9;
}

double ThreadCpuSeconds(pid_t tid) {
  // Read with plain calls: a thread that ends meanwhile fails the read (ESRCH), which a
  // stream would throw on.
  const int fd =
      ::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 1024> buffer;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) return 0;
  const std::string text(buffer.data(), static_cast<std::size_t>(got));
  // The command may itself hold spaces and parentheses, as in "12 (a) b) S 1", so the last ')'
  // marks its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14 and stime 15.
  std::vector<std::string> fields;
  // Skipping ") " puts field 3 at index 0, so field n is at n - 3: utime at 11, stime at 12.
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  // The kernel counts in clock ticks: 150 + 50 ticks at 100 per second are 2.0 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

pid_t ThreadNamed(const char* name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const int fd = ::open((entry.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 32> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
    ::close(fd);
    if (got <= 0) continue;
    std::string comm(buffer.data(), static_cast<std::size_t>(got));
    // The kernel ends the name with a newline. Linux keeps at most 15 characters of it, so a
    // longer `name` matches nothing.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) {
      return static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    }
  }
  return 0;
}

std::vector<std::pair<pid_t, double>> AllThreadsCpu() {
  std::vector<std::pair<pid_t, double>> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (tid > 0) out.emplace_back(tid, ThreadCpuSeconds(tid));
  }
  return out;
}

std::vector<std::pair<pid_t, double>> ThreadsCpuSince(
    const std::vector<std::pair<pid_t, double>>& before,
    std::vector<std::pair<pid_t, double>> after) {
  // A thread missing from `before` started since and keeps its whole total; one missing from
  // `after` is left out.
  for (auto& [tid, seconds] : after) {
    for (const auto& [was, spent] : before) {
      if (was == tid) seconds -= spent;
    }
  }
  std::sort(after.begin(), after.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return after;
}

}  // namespace bench

#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

// What the threads of this process spent, for the load programs' figures.
namespace bench {

// CPU seconds of one thread of this process, from /proc; 0 when it cannot be read.
double ThreadCpuSeconds(pid_t tid);
// Seconds one thread of this process was ready to run but waited for a core (the scheduler's
// run-queue wait, /proc schedstat); 0 when it cannot be read.
double ThreadWaitSeconds(pid_t tid);
// The first thread of this process with that name (/proc comm), or 0 when there is none.
pid_t ThreadNamed(const char* name);
// CPU seconds of every thread of this process by thread id.
std::vector<std::pair<pid_t, double>> AllThreadsCpu();
// What each thread of `after` spent since `before`, the busiest first.
std::vector<std::pair<pid_t, double>> ThreadsCpuSince(
    const std::vector<std::pair<pid_t, double>>& before,
    std::vector<std::pair<pid_t, double>> after);

}  // namespace bench

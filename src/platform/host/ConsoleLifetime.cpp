/*
 * Carries stop signals through a pipe to a watcher thread, which may lock and log where a signal
 * handler may not. The constructor claims the global descriptor slot, installs the handlers and
 * then starts the watcher. The destructor puts the handlers back and ends the watcher with a quit
 * byte sent through the same pipe.
 */
#include "platform/host/ConsoleLifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/logging/Logger.h"

namespace platform::host {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGQUIT};
constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

// Written by the signal handler; an atomic int is lock-free, so reading it
// there is async-signal-safe.
std::atomic<int> gSignalFd{-1};
struct sigaction gPrevious[kStopSignals.size()];

extern "C" void OnStopSignal(int) {
  // write may change errno, and the handler can interrupt code that has yet to check its own.
  const int saved = errno;
  const int fd = gSignalFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = kSignalByte;
    if (write(fd, &byte, 1) < 0) {
      // Pipe full: a stop byte is already waiting to be read.
    }
  }
  errno = saved;
}

const platform::logging::Logger& Log() {
  static const platform::logging::Logger log("platform.host.Lifetime");
  return log;
}

}  // namespace

ConsoleLifetime::ConsoleLifetime(ApplicationLifetime& lifetime) : lifetime_(lifetime) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Only the write end is non-blocking: the handler must not hang on a full pipe, while the
  // watcher relies on blocking reads.
  fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
  int expected = -1;
  // Succeeds only while the slot holds -1, so a second instance throws before it replaces any
  // handler.
  if (!gSignalFd.compare_exchange_strong(expected, writeFd_)) {
    close(readFd_);
    close(writeFd_);
    throw std::logic_error("only one ConsoleLifetime may exist at a time");
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &action, &gPrevious[i]);
  }
  watcher_ = std::thread([this] { Watch(); });
}

ConsoleLifetime::~ConsoleLifetime() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &gPrevious[i], nullptr);
  }
  gSignalFd.store(-1);
  const char byte = kQuitByte;
  // The pipe may be full of signal bytes; the watcher drains it, so retry.
  while (write(writeFd_, &byte, 1) < 0 && (errno == EAGAIN || errno == EINTR)) {
    std::this_thread::yield();
  }
  // The watcher may still be reading readFd_, so the descriptors are closed only after it has
  // ended.
  watcher_.join();
  close(readFd_);
  close(writeFd_);
}

void ConsoleLifetime::Watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(readFd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // Bytes arrive in order, so a signal queued ahead of the quit byte still requests the stop.
    if (n <= 0 || byte == kQuitByte) return;
    if (!lifetime_.StopRequested()) {
      Log().Information("Application is shutting down...");
      lifetime_.RequestStop(0);
    }
  }
}

}  // namespace platform::host

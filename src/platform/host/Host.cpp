/*
 * Takes the services through one run: start in order, wait for a stop request, stop in reverse.
 * started_ links the phases: StartAll counts up the services whose StartAsync returned, and
 * StopStarted counts the same number down.
 */
#include "platform/host/Host.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/host/ConsoleLifetime.h"
#include "platform/logging/Logger.h"

namespace platform::host {
namespace {

const platform::logging::Logger& Log() {
  static const platform::logging::Logger log("platform.host.Host");
  return log;
}

}  // namespace

Host::Host(HostOptions options) : options_(options) {}

Host::~Host() = default;

void Host::AddHostedService(std::shared_ptr<IHostedService> service) {
  if (ran_) throw std::logic_error("hosted services must be added before Run");
  if (!service) throw std::invalid_argument("null hosted service");
  services_.push_back(std::move(service));
}

int Host::Run() {
  if (ran_) throw std::logic_error("Host::Run called twice");
  ran_ = true;
  // Lives as long as Run, so signals are also handled while services start and stop.
  std::optional<ConsoleLifetime> console;
  if (options_.useConsoleLifetime) console.emplace(lifetime_);
  if (!StartAll()) {
    StopStarted();
    return kHostFailureExitCode;
  }
  lifetime_.NotifyStarted();
  const int exitCode = lifetime_.WaitForStopRequest();
  const bool stopped = StopStarted();
  // After RequestStop(3) the result is 3, or 1 if a service threw while stopping.
  return stopped ? exitCode : kHostFailureExitCode;
}

bool Host::StartAll() {
  for (const auto& service : services_) {
    // A stop asked for during start-up skips the services not yet started.
    if (lifetime_.StopRequested()) return true;
    try {
      service->StartAsync(lifetime_.StoppingToken());
    } catch (const ReportedStartFailure& e) {
      Log().Error("Hosted service {Service} failed to start: {Reason}", service->Name(), e.what());
      return false;
    } catch (const std::exception& e) {
      Log().Error(e, "Hosted service {Service} failed to start", service->Name());
      return false;
    } catch (...) {
      Log().Error("Hosted service {Service} failed to start", service->Name());
      return false;
    }
    // Reached only when StartAsync returned: if the third service throws, started_ is 2 and only
    // the first two are stopped.
    ++started_;
  }
  return true;
}

bool Host::StopStarted() {
  std::stop_source timeout;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    // One timeout covers all the services together. Its expiry only stops the token; a StopAsync
    // that ignores it still holds up the loop.
    if (!finished.wait_for(lock, options_.shutdownTimeout, [&] { return done; })) {
      timeout.request_stop();
    }
  });
  bool ok = true;
  while (started_ > 0) {
    // Decremented before the call, so a service that throws is not stopped twice and the loop goes
    // on.
    const auto& service = services_[--started_];
    try {
      service->StopAsync(timeout.get_token());
    } catch (const std::exception& e) {
      Log().Error(e, "Hosted service {Service} failed to stop", service->Name());
      ok = false;
    } catch (...) {
      Log().Error("Hosted service {Service} failed to stop", service->Name());
      ok = false;
    }
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the timer cannot miss it between testing done and going to
    // sleep.
    done = true;
  }
  finished.notify_one();
  timer.join();
  return ok;
}

}  // namespace platform::host

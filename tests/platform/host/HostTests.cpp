/*
 * These tests run a host with services that write their starts and stops to a shared journal, then
 * compare the journal and the exit code with what is expected. Run blocks the test until a stop is
 * requested, by a service's start callback, by another thread or by a real signal, or until a
 * start fails. Each journal is declared before its host, so it outlives the services that refer to
 * it. The last test exercises the signal handling without a host.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/ConsoleLifetime.h"
#include "platform/host/Host.h"
#include "platform/logging/CaptureSink.h"

using namespace platform::host;
using namespace std::chrono_literals;

namespace {

// Collects lines in the order they are added; the mutex is there because services and the test may
// touch it from different threads.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Writes each call to the journal before it throws, so a failing start or stop still leaves its
// line. The start callback runs inside StartAsync, after the failure check, which lets a test
// request a stop at a known point of the start sequence.
class RecordingService : public IHostedService {
 public:
  RecordingService(Journal& journal, std::string name, bool failStart = false,
                   bool failStop = false)
      : journal_(journal), name_(std::move(name)), failStart_(failStart), failStop_(failStop) {}
  void StartAsync(std::stop_token) override {
    journal_.Add("start " + name_);
    if (failStart_) throw std::runtime_error("cannot bind");
    if (onStarted) onStarted();
  }
  void StopAsync(std::stop_token) override {
    journal_.Add("stop " + name_);
    if (failStop_) throw std::runtime_error("stuck");
  }
  std::string Name() const override { return name_; }
  std::function<void()> onStarted;

 private:
  Journal& journal_;
  std::string name_;
  bool failStart_;
  bool failStop_;
};

// For tests that request the stop in code and need no signal handling.
HostOptions NoSignals() {
  HostOptions o;
  o.useConsoleLifetime = false;
  return o;
}

}  // namespace

TEST(Host, StartsInOrderAndStopsInReverseWithTheRequestedExitCode) {
  Journal journal;
  Host host(NoSignals());
  auto a = std::make_shared<RecordingService>(journal, "a");
  auto b = std::make_shared<RecordingService>(journal, "b");
  auto c = std::make_shared<RecordingService>(journal, "c");
  // The stop comes from another thread once the last service has started.
  std::thread stopper;
  c->onStarted = [&] { stopper = std::thread([&] { host.RequestStop(0); }); };
  host.AddHostedService(a);
  host.AddHostedService(b);
  host.AddHostedService(c);
  EXPECT_EQ(host.Run(), 0);
  // Run cannot return before the stop was requested, so the thread exists by now. It must be
  // joined, since destroying a joinable std::thread terminates the process.
  stopper.join();
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start a", "start b", "start c", "stop c",
                                                       "stop b", "stop a"}));
  // A host runs once; a second Run is refused with an exception.
  EXPECT_THROW(host.Run(), std::logic_error);
}

TEST(Host, FirstStopRequestDecidesTheExitCode) {
  Journal journal;
  Host host(NoSignals());
  auto a = std::make_shared<RecordingService>(journal, "a");
  a->onStarted = [&] {
    // The first code, 3, must survive the later request with 0.
    host.RequestStop(3);
    host.RequestStop(0);
  };
  host.AddHostedService(a);
  host.AddHostedService(std::make_shared<RecordingService>(journal, "skipped"));
  EXPECT_EQ(host.Run(), 3);
  // A stop asked for during the start skips the services not yet started.
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start a", "stop a"}));
}

TEST(Host, FailingStartStopsTheStartedServicesAndFails) {
  platform::logging::ScopedCapture capture;
  Journal journal;
  Host host(NoSignals());
  host.AddHostedService(std::make_shared<RecordingService>(journal, "a"));
  host.AddHostedService(std::make_shared<RecordingService>(journal, "b"));
  // The true makes this start throw. The services before it are stopped in reverse order, while
  // "web" itself gets no stop because it never finished starting, and the one after it is not
  // started.
  host.AddHostedService(std::make_shared<RecordingService>(journal, "web", true));
  host.AddHostedService(std::make_shared<RecordingService>(journal, "never"));
  EXPECT_EQ(host.Run(), kHostFailureExitCode);
  EXPECT_EQ(journal.Lines(),
            (std::vector<std::string>{"start a", "start b", "start web", "stop b", "stop a"}));
  const auto errors = capture->WithTemplate("Hosted service {Service} failed to start");
  ASSERT_EQ(errors.size(), 1u);
  // The template is matched with its placeholder, while the rendered text has the service's name
  // filled in.
  EXPECT_EQ(errors[0].Render(false), "Hosted service web failed to start");
  ASSERT_TRUE(errors[0].exception);
  EXPECT_NE(errors[0].exception->find("cannot bind"), std::string::npos);
}

TEST(Host, FailingStopStillStopsTheOthersAndFails) {
  platform::logging::ScopedCapture capture;
  Journal journal;
  Host host(NoSignals());
  host.AddHostedService(std::make_shared<RecordingService>(journal, "a"));
  auto b = std::make_shared<RecordingService>(journal, "b", false, true);
  // This request alone would end the run with 0, as the timeout test shows; the exception from b's
  // stop turns the result into the failure code.
  b->onStarted = [&] { host.RequestStop(); };
  host.AddHostedService(b);
  EXPECT_EQ(host.Run(), kHostFailureExitCode);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  EXPECT_TRUE(capture->Contains("Hosted service {Service} failed to stop"));
}

TEST(Host, ShutdownTimeoutStopsTheStopToken) {
  class SlowStop : public IHostedService {
   public:
    // Calls the callback unchecked, so it must be set before the host runs; an empty std::function
    // would throw here.
    void StartAsync(std::stop_token) override { onStarted(); }
    void StopAsync(std::stop_token token) override {
      std::promise<void> stopped;
      // If the token has already been stopped, the callback runs at once in this constructor.
      // Being declared after the promise, it is destroyed first, and its destructor waits for a
      // callback still running on another thread, so the promise is not destroyed while in use.
      std::stop_callback cb(token, [&] { stopped.set_value(); });
      // Bounded so a broken timeout fails the test instead of hanging it.
      sawTimeout = stopped.get_future().wait_for(30s) == std::future_status::ready;
    }
    bool sawTimeout = false;
    std::function<void()> onStarted;
  };
  HostOptions options = NoSignals();
  // Far below the service's own 30 s bound, so the stop ends early only because the token was
  // triggered. Running into this timeout is not a failure in itself: the service returns normally
  // and the exit code stays 0.
  options.shutdownTimeout = 20ms;
  Host host(options);
  auto service = std::make_shared<SlowStop>();
  service->onStarted = [&] { host.RequestStop(); };
  host.AddHostedService(service);
  EXPECT_EQ(host.Run(), 0);
  EXPECT_TRUE(service->sawTimeout);
}

class SignalStop : public ::testing::TestWithParam<int> {};

TEST_P(SignalStop, TurnsTheSignalIntoAnOrderlyStopWithExitZero) {
  Journal journal;
  Host host;  // console lifetime on
  auto a = std::make_shared<RecordingService>(journal, "a");
  auto b = std::make_shared<RecordingService>(journal, "b");
  const int signal = GetParam();
  // Sent from the start of the last service, so both are already in the journal when the stop
  // begins. The ASSERT leaves only this lambda, not the test.
  b->onStarted = [signal] { ASSERT_EQ(kill(getpid(), signal), 0); };
  host.AddHostedService(a);
  host.AddHostedService(b);
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // description is cut to four characters and the number added:
                           // "Interrupt" and 2 give "Inte2".
                           return std::string(strsignal(info.param)).substr(0, 4) +
                                  std::to_string(info.param);
                         });

TEST(ConsoleLifetime, RestoresThePreviousHandlers) {
  struct sigaction before {};
  // With a null new action the call only reads the current handler, for the comparison at the end.
  sigaction(SIGTERM, nullptr, &before);
  {
    ApplicationLifetime lifetime;
    ConsoleLifetime console(lifetime);
    // Only one console lifetime may exist at a time; the failed attempt must leave the first one
    // working, as the signals below show.
    EXPECT_THROW(ConsoleLifetime second(lifetime), std::logic_error);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(lifetime.WaitForStopRequest(std::chrono::steady_clock::now() + 30s), 0);
    // A second signal while stopping is absorbed.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
  }
  // Read after the inner scope has ended, because it is the destructor that puts the earlier
  // handler back.
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

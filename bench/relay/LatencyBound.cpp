/*
 * Measures the relay's send path when few messages are in flight, by running the same two loads
 * against a bare server, the relay with the chosen send mode and the relay sending inline. Each
 * run builds its own server, drives it and reduces the outcome to a Figures. RunLatencyBound
 * collects the chosen-to-inline ratio of each round, prints the round, and in the end judges the
 * median.
 */
#include "LatencyBound.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "BaselineServer.h"
#include "EchoLoad.h"
#include "PingEcho.h"
#include "RelayUnderTest.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "relay/server/ConnectionTicketStore.h"

namespace bench {

namespace {

using platform::transport::SendThreadUse;

constexpr int kPairClients = 2;
constexpr int kPairWindow = 16;

// A connect request's data with a fresh ticket of `tickets`.
std::vector<std::uint8_t> TicketData(relay::ConnectionTicketStore& tickets) {
  platform::io::ByteWriter writer;
  multiplayer::RelayConnectionOptions options;
  // Each call issues a ticket for a new Guid, so no two clients present the same one.
  options.ticket = tickets.Issue(platform::io::Guid::NewGuid());
  options.Write(writer);
  return {writer.Data().begin(), writer.Data().end()};
}

// One run of either row: the pair's events per second, or the echo's with its percentiles.
struct Figures {
  // Stays false in a default Figures, which is how a server that failed to start makes its round
  // count as not met.
  bool ok = false;
  double perSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  // Batches the relay handed to the transport's sender thread.
  std::uint64_t handed = 0;
};

// One missing client makes the run not ok, though its rate is still computed: 30000 events in 3 s
// give 10000 per second. No percentiles are known here, so they are 0.
Figures FromEcho(const EchoLoadResult& r, const EchoLoadConfig& config) {
  return {r.greeted == config.clients && r.joined == config.clients && r.seconds > 0,
          r.seconds > 0 ? static_cast<double>(r.received) / r.seconds : 0, 0, 0};
}

// Divides by the requested duration, not a measured one, so seconds must not be zero.
Figures FromPing(const PingEchoResult& r, double seconds) {
  return {r.samples > 0, r.samples / seconds, r.p50Us, r.p99Us};
}

// The connect data is empty because the baseline accepts every connection, with no ticket to
// check.
Figures PairBare(const EchoLoadConfig& config) {
  BaselineServer baseline;
  if (!baseline.Start()) return {};
  return FromEcho(RunEchoLoad(
                      baseline.LocalPort(), config, [](int) { return std::vector<std::uint8_t>{}; },
                      [](bool) {}),
                  config);
}

// tickets is declared before the server and so destroyed after it. The connect data is made up
// front, since the client threads ask for it concurrently and the lambda then only reads.
Figures PairRelayed(const EchoLoadConfig& config, SendThreadUse use) {
  relay::ConnectionTicketStore tickets;
  std::vector<std::vector<std::uint8_t>> data;
  for (int i = 0; i < config.clients; ++i) data.push_back(TicketData(tickets));
  RelayUnderTest server(tickets, use);
  Figures figures =
      FromEcho(RunEchoLoad(
                   server.Port(), config,
                   [&data](int i) { return data[static_cast<std::size_t>(i)]; }, [](bool) {}),
               config);
  // Read after the load has ended and before the server goes out of scope.
  figures.handed = server.Counters().sendBatchesHanded;
  return figures;
}

Figures PingBare(double seconds) {
  BaselineServer baseline;
  if (!baseline.Start()) return {};
  return FromPing(RunPingEcho(baseline.LocalPort(), {}, seconds), seconds);
}

Figures PingRelayed(double seconds, SendThreadUse use) {
  relay::ConnectionTicketStore tickets;
  const auto data = TicketData(tickets);
  RelayUnderTest server(tickets, use);
  Figures figures = FromPing(RunPingEcho(server.Port(), data, seconds), seconds);
  figures.handed = server.Counters().sendBatchesHanded;
  return figures;
}

const char* Name(SendThreadUse use) {
  switch (use) {
    case SendThreadUse::Off:
      return "inline";
    case SendThreadUse::WhileBehind:
      return "while behind";
    case SendThreadUse::Always:
      return "sender thread";
  }
  return "";
}

}  // namespace

int RunLatencyBound(int rounds, double seconds, double warmup, int clientThreads,
                    SendThreadUse chosen, double targetRatio) {
  EchoLoadConfig pair;
  pair.clients = kPairClients;
  pair.window = kPairWindow;
  pair.reliable = true;
  pair.seconds = seconds;
  pair.warmupSeconds = warmup;
  // Two clients can't use more than two threads.
  pair.threads = std::min(clientThreads, kPairClients);
  std::printf(
      "latency-bound rows, %d rounds: %d clients exchanging ReliableOrdered area events with at "
      "most %d in flight (%.0f s after %.0f s), one client with one echo RPC %u in flight "
      "(%.0f s); the relay with %s send calls against inline, in turn\n",
      rounds, kPairClients, kPairWindow, seconds, warmup, static_cast<unsigned>(kPingEchoCode),
      seconds, Name(chosen));
  bool met = true;
  std::vector<double> pairRatios;
  std::vector<double> echoRatios;
  for (int round = 0; round < rounds; ++round) {
    // Round 1 runs the chosen mode first, round 2 inline, and so on, so a drift of the machine
    // doesn't weigh on the same mode each time.
    const bool inlineFirst = round % 2 == 1;
    // The chosen path and inline, one after the other in the round's order.
    const auto inTurn = [&](const auto& run) {
      // Whichever runs first, the chosen figures are returned first, so the bindings below don't
      // depend on the round.
      Figures chosenRun;
      Figures inlineRun;
      if (inlineFirst) inlineRun = run(SendThreadUse::Off);
      chosenRun = run(chosen);
      if (!inlineFirst) inlineRun = run(SendThreadUse::Off);
      return std::pair{chosenRun, inlineRun};
    };
    const Figures pairBare = PairBare(pair);
    const auto [pairChosen, pairInline] =
        inTurn([&](SendThreadUse use) { return PairRelayed(pair, use); });
    const Figures echoBare = PingBare(seconds);
    const auto [echoChosen, echoInline] =
        inTurn([&](SendThreadUse use) { return PingRelayed(seconds, use); });

    // With no inline rate to divide by, the ratio becomes 0, which can't meet the target.
    const double pairRatio =
        pairInline.perSecond > 0 ? pairChosen.perSecond / pairInline.perSecond : 0;
    const double echoRatio =
        echoInline.perSecond > 0 ? echoChosen.perSecond / echoInline.perSecond : 0;
    const bool ok = pairBare.ok && pairChosen.ok && pairInline.ok && echoBare.ok && echoChosen.ok &&
                    echoInline.ok;
    // The same as ratio >= 1 / targetRatio, without a division. With a targetRatio of 1.25, a
    // ratio of 0.85 gives 1.06 and passes, while 0.75 gives 0.94 and fails.
    const bool roundMet = ok && pairRatio * targetRatio >= 1.0 && echoRatio * targetRatio >= 1.0;
    // One missed round keeps this false for the rest of the run; it feeds only the "every round"
    // verdict.
    met = met && roundMet;
    pairRatios.push_back(pairRatio);
    echoRatios.push_back(echoRatio);
    std::printf(
        "round %d (%s first)\n"
        "  pair, %d in flight: bare %8.0f/s; %s %8.0f/s (%.2fx bare, %llu batches handed); "
        "inline %8.0f/s (%.2fx bare); %s / inline %.2f\n"
        "  echo, 1 in flight:  bare %8.0f/s p50 %6.1f p99 %6.1f us; %s %8.0f/s p50 %6.1f p99 "
        "%6.1f us (%llu batches handed); inline %8.0f/s p50 %6.1f p99 %6.1f us; %s / inline "
        "%.2f\n"
        "  %s\n",
        round + 1, inlineFirst ? "inline" : Name(chosen), kPairWindow, pairBare.perSecond,
        Name(chosen), pairChosen.perSecond,
        pairBare.perSecond > 0 ? pairChosen.perSecond / pairBare.perSecond : 0,
        static_cast<unsigned long long>(pairChosen.handed), pairInline.perSecond,
        pairBare.perSecond > 0 ? pairInline.perSecond / pairBare.perSecond : 0, Name(chosen),
        pairRatio, echoBare.perSecond, echoBare.p50Us, echoBare.p99Us, Name(chosen),
        echoChosen.perSecond, echoChosen.p50Us, echoChosen.p99Us,
        static_cast<unsigned long long>(echoChosen.handed), echoInline.perSecond, echoInline.p50Us,
        echoInline.p99Us, Name(chosen), echoRatio,
        !ok        ? "clients not all connected"
        : roundMet ? "met"
                   : "not met");
    // Shows each round as it ends even when the output goes to a file or pipe, where stdout is
    // buffered in full.
    std::fflush(stdout);
  }
  // A shared machine moves single rounds by more than the target's margin: the target holds
  // the median round to it, and the range shows the spread.
  struct Spread {
    double low = 0;
    double median = 0;
    double high = 0;
  };
  // Takes a copy, so sorting leaves the caller's round order alone.
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: 0.90, 0.95, 1.00 and 1.10
    // give 1.00.
    return Spread{v.front(), v[v.size() / 2], v.back()};
  };
  bool medianMet = false;
  // spread reads the first and last element, so it needs at least one round.
  if (rounds > 0) {
    const Spread p = spread(pairRatios);
    const Spread e = spread(echoRatios);
    std::printf("%s / inline: pair %.2f to %.2f (median %.2f), echo %.2f to %.2f (median %.2f)\n",
                Name(chosen), p.low, p.high, p.median, e.low, e.high, e.median);
    medianMet = p.median * targetRatio >= 1.0 && e.median * targetRatio >= 1.0;
  }
  std::printf(
      "target (%s: the pair's events/s and the echo's echoes/s at least inline's / %.2f in the "
      "median round): %s (every round: %s)\n",
      Name(chosen), targetRatio, medianMet ? "met" : "not met", met ? "met" : "not met");
  // The verdict is only printed; the result is 0 whether the target was met or not.
  return 0;
}

}  // namespace bench

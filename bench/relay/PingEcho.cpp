/*
 * Measures round-trip time with one numbered echo in flight: the receive callback matches the
 * returned number, stores the elapsed time and at once sends the next. A loop services the client
 * and sleeps in poll between datagrams. The first message received only opens the measured period
 * and is not a sample.
 */
#include "PingEcho.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/transport/NetClient.h"

namespace bench {

namespace {

using platform::transport::DeliveryMethod;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PingEchoResult RunPingEcho(std::uint16_t port, std::span<const std::uint8_t> connectData,
                           double seconds) {
  platform::transport::NetClient client;
  bool greeted = false;
  std::int64_t inFlight = 0;
  std::int64_t sentNs = 0;
  std::vector<double> samples;
  samples.reserve(200'000);
  auto send = [&] {
    std::uint8_t message[9] = {kPingEchoCode};
    inFlight++;
    std::memcpy(message + 1, &inFlight, sizeof inFlight);
    sentNs = NowNs();
    client.Send(message, DeliveryMethod::Unreliable);
    client.Flush();
  };
  platform::transport::ClientEvents events;
  events.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t, DeliveryMethod) {
    if (!greeted) {
      greeted = true;
      return;
    }
    if (m.size() != 9 || m[0] != kPingEchoCode) return;
    std::int64_t value = 0;
    std::memcpy(&value, m.data() + 1, sizeof value);
    // A late echo of a number already given up on would otherwise be timed against the newer send.
    if (value != inFlight) return;
    samples.push_back(static_cast<double>(NowNs() - sentNs) / 1000.0);
    send();
  };
  client.SetEvents(events);
  PingEchoResult result;
  if (!client.Connect(platform::transport::Endpoint::Loopback4(port), connectData)) return result;
  const int fd = client.SocketFds()[0];
  auto serveFor = [&](std::int64_t untilNs, auto&& done) {
    while (NowNs() < untilNs && !done()) {
      const std::int64_t next = client.Service();
      // An overdue deadline gives 0, so poll returns at once; one 40 ms away is cut to 15, so the
      // end time and done() are rechecked.
      const auto timeout = std::clamp<std::int64_t>(next - client.NowMs(), 0, 15);
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(timeout));
    }
  };
  serveFor(NowNs() + 10'000'000'000, [&] { return greeted; });
  if (!greeted) return result;
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
  send();
  while (NowNs() < end) {
    // Slices of at most 100 ms let the loss check below run even when no echo arrives.
    serveFor(std::min(end, NowNs() + 100'000'000), [] { return false; });
    // A lost datagram: the echo is given up on and another sent.
    if (NowNs() - sentNs > 1'000'000'000) send();
  }
  client.Disconnect();
  client.Service();
  client.Stop();
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  result.samples = static_cast<int>(samples.size());
  // With 200 sorted samples, p50 is index 100 (the upper middle one) and p99 index 198.
  result.p50Us = samples[samples.size() / 2];
  result.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return result;
}

}  // namespace bench

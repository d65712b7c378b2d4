#pragma once

#include <cstddef>
#include <unordered_set>

#include "multiplayer/Ids.h"
#include "platform/logging/Logger.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// What the replication outbox holds for its recipients, counted at its cost against a bound per
// recipient and one for all of them together, and the recipients it disconnected for passing
// one: queued at their peers, that much would have ended their connections too, so each is
// ended with a reason rather than held more, or served short. Relay thread only.
class OutboxHold {
 public:
  // What may wait for one recipient (messages' bytes, entries, notes), at most.
  static constexpr std::size_t kPerRecipientLimit = 8u << 20;
  // What may wait for all recipients together: recipients that never acknowledge would
  // otherwise hold 8 MiB each, 32 GiB at 4,096 players. A quarter of the transport's own
  // bound over all peers at that cap (2 GiB), so 64 recipients may hold their whole bound.
  static constexpr std::size_t kTotalLimit = 512u << 20;
  static_assert(kTotalLimit >= 64 * kPerRecipientLimit);
  struct Limits {
    std::size_t perRecipient = kPerRecipientLimit;
    std::size_t total = kTotalLimit;
  };

  OutboxHold(IRelayServer& relay, platform::logging::Logger logger)
      : relay_(relay), logger_(std::move(logger)) {}

  void SetLimits(const Limits& limits) { limits_ = limits; }
  // `held` is the recipient's count.
  void Take(std::size_t& held, std::size_t bytes) {
    held += bytes;
    total_ += bytes;
  }
  void Give(std::size_t& held, std::size_t bytes) {
    held -= bytes;
    total_ -= bytes;
  }
  std::size_t Total() const { return total_; }
  bool OverRecipient(std::size_t held) const { return held > limits_.perRecipient; }
  bool OverTotal() const { return total_ > limits_.total; }

  // Disconnects the recipient for the `held` bytes it holds (the caller gives them back) and
  // remembers it until its disconnect is handled.
  void CutOff(multiplayer::PlayerId recipient, std::size_t held);
  bool IsCutOff(multiplayer::PlayerId recipient) const { return cutOff_.contains(recipient); }
  bool AnyCutOff() const { return !cutOff_.empty(); }
  void Disconnected(multiplayer::PlayerId recipient) { cutOff_.erase(recipient); }

 private:
  IRelayServer& relay_;
  platform::logging::Logger logger_;
  Limits limits_;
  std::size_t total_ = 0;
  std::unordered_set<multiplayer::PlayerId> cutOff_;
};

}  // namespace relay

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "multiplayer/Ids.h"
#include "platform/logging/Logger.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// What the replication outbox holds for each recipient, counted at its cost against a bound per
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

  void Charge(multiplayer::PlayerId recipient, std::size_t bytes);
  // Gives back what was charged (never more than the recipient holds).
  void Refund(multiplayer::PlayerId recipient, std::size_t bytes);
  // Gives back all the recipient holds.
  void Forget(multiplayer::PlayerId recipient);
  std::size_t Held(multiplayer::PlayerId recipient) const;
  std::size_t Total() const { return total_; }

  // Cuts off (`cut`, which must Forget the recipient) each of `grown` past the bound per
  // recipient, then, while all together hold more than theirs, the one holding the most.
  template <class Cut>
  void Enforce(std::span<const multiplayer::PlayerId> grown, Cut&& cut) {
    for (const multiplayer::PlayerId recipient : grown) {
      if (Held(recipient) > limits_.perRecipient) cut(recipient);
    }
    while (total_ > limits_.total) {
      const auto largest = Largest();
      if (!largest) break;
      cut(*largest);
    }
  }

  // Disconnects the recipient for what it holds, gives that back and remembers it until its
  // disconnect is handled.
  void CutOff(multiplayer::PlayerId recipient);
  bool IsCutOff(multiplayer::PlayerId recipient) const { return cutOff_.contains(recipient); }
  bool AnyCutOff() const { return !cutOff_.empty(); }
  void Disconnected(multiplayer::PlayerId recipient) { cutOff_.erase(recipient); }

 private:
  // The recipient holding the most; none when nobody holds anything.
  std::optional<multiplayer::PlayerId> Largest() const;

  IRelayServer& relay_;
  platform::logging::Logger logger_;
  Limits limits_;
  std::size_t total_ = 0;
  // Recipients that held anything since they connected, kept at 0 until forgotten, so that
  // following every creation allocates nothing here (at most one per connected player).
  std::unordered_map<multiplayer::PlayerId, std::size_t> held_;
  std::unordered_set<multiplayer::PlayerId> cutOff_;
};

}  // namespace relay

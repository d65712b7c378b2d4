#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/transport/channel/RoundTrip.h"
#include "platform/transport/wire/Limits.h"

namespace platform::transport {

// The reliable sender's loss policy: from what left and what the acks showed, which packets
// of the 64-packet window go (again) and when. It sees only sequences, times and acks; the
// channel holds the packets and sends what it is told.
//
// A packet is lost once the acks show one that first left more than kReorderAllowance
// transmissions after it, or, overtaken within that allowance, once the reordering window has
// passed since the ack that showed it; it goes again at once. A lost packet holds the window's
// front until its resend is acknowledged, so the resend has a second copy, and so does the
// first new packet of a burst while the acks show losses (the first to stall the next burst
// if lost), and each packet entering the window within FrontCopies() of its start (lost, it
// would hold the next round's window back by nearly a window). A copy leaves a copy delay after the
// first: a peer answers the packets that reach it in one of its ack rounds with one ack, so the
// acks of a burst and of its copies in the same round are lost together, and a lost ack costs a
// probe delay. Nothing else goes twice. What nothing sent later can show lost is probed, one packet
// once per transmission after the probe delay: the window's front after its resend, the only packet
// left in flight while losses are seen, and the front after a silence (nothing acknowledged since
// the latest transmission), whose ack tells what a lost ack of a whole burst did not; the resend
// delay's round waits for that probe's answer. Everything else waits for the resend delay, which
// backs off while no ack comes.
class LossRecovery {
 public:
  // The channel's send window: the sequences from `start` up to (not including) `end`.
  struct Window {
    std::uint16_t start;
    std::uint16_t end;
  };
  enum class Reason : std::uint8_t {
    First,     // its first transmission
    Lost,      // the acks showed it lost
    Probe,     // unanswered where nothing sent after it could show its loss
    TimedOut,  // unanswered for the resend delay
    Copy,      // a hole's resend or a burst's first packet again, a copy delay after it
  };
  struct Transmission {
    std::uint16_t sequence;
    Reason reason;
  };
  // A plan sends each packet at most once plus one copy due, and one probe.
  static constexpr std::size_t kMaxPlan = 2 * kWindowSize + 1;
  using Plan = std::array<Transmission, kMaxPlan>;

  static constexpr std::uint32_t kReorderAllowance = 3;
  static constexpr int kMaxBackoffShift = 4;
  static constexpr int kMaxBackedOffDelayMs = 1000;
  static constexpr int kProbeSlackMs = 15;
  // A copy leaves this long after the first, in a later pass: a peer that answers what reaches
  // it in one ack per round (15 ms, say) likely answers the copy in another. The copies waiting
  // all leave at one time: a plan that finds copies due sends them all before it schedules
  // its own, so with one millisecond every copy waiting was scheduled in the same millisecond.
  static constexpr int kCopyDelayMs = 1;
  // A packet overtaken within the reordering allowance is lost once this share of the round
  // trip has passed since the ack that showed it (1 ms at least): a packet late on its way
  // arrives within a few milliseconds of the ones sent beside it.
  static constexpr int kReorderWindowShare = 8;
  // A burst's first packet goes twice while the acks show at least one packet lost in this many
  // acknowledged (2 %): below that its copy costs more than the stalls it saves.
  static constexpr std::uint32_t kBurstCopyLossOneIn = 50;
  // While the acks show losses of 2 % or more, a packet entering the window this close to its
  // start goes twice: lost, it would hold the next round's window back by nearly a window (a
  // lost packet costs the next round the places after it). kFrontCopiesPerLossShare per lost
  // share of the recent packets (four places per percent lost), at most kMaxFrontCopies. Each
  // place copied saves about as much as the one before it, so this trades copies for speed: at
  // 5 % loss four places per percent resend 2.1 to 3.4 times what was dropped, where one place
  // per percent resent 1.8 to 2.2 times and took up to 5 % longer, and five copied in the same
  // pass resent 2.9 to 4.7 times and were no faster.
  static constexpr std::uint32_t kFrontCopiesPerLossShare = 400;
  static constexpr std::uint32_t kMaxFrontCopies = 32;
  // The recent packets: the counts are halved each time this many have been acknowledged.
  static constexpr std::uint32_t kLossSpan = 512;
  static constexpr std::int64_t kNeverDue = std::numeric_limits<std::int64_t>::max();
  // An oldest send time that makes the next plan walk the whole window.
  static constexpr std::int64_t kSendAllNow = std::numeric_limits<std::int64_t>::min() / 2;

  // A packet took its window slot; it has not left yet.
  void Entered(std::uint16_t sequence);
  // The acks showed the packet received: its slot is free. A packet sent once gives the
  // peer's round trip a sample.
  void Acknowledged(std::uint16_t sequence, std::int64_t nowMs, RoundTrip& roundTrip);
  // After an ack that freed packets (`window` as it now stands): the peer answers, so resends
  // go at its own delay again, and the packets the ack shows overtaken count as lost.
  void AfterAck(Window window, const RoundTrip& roundTrip);
  // What leaves now, in order, recorded as sent at `nowMs`; returns how many.
  std::size_t PlanSends(Window window, std::int64_t nowMs, const RoundTrip& roundTrip, Plan& out);
  // When PlanSends next has something to send (new packets aside): now for a packet the acks
  // showed lost, the earliest copy, probe or resend otherwise, kNeverDue with nothing in
  // flight.
  std::int64_t NextDueMs(Window window, std::int64_t nowMs, const RoundTrip& roundTrip) const;
  // Packets the acks showed lost wait to go.
  bool HasLost() const { return lost_.any(); }
  // The packets in flight count as never sent: the next plan sends them at once.
  void SendAllNow();
  // Forgets everything: the window is empty.
  void Clear();

  // The delay after which a packet in flight is sent again: the peer's resend delay, doubled
  // for each further resend round that brought no acknowledgement (up to 16 times, and no
  // further than kMaxBackedOffDelayMs unless the peer's own delay is longer), so that a peer
  // whose acks are lost or late is not sent ever more copies of what it may already hold.
  int ResendDelayMs(const RoundTrip& roundTrip) const;
  // How long a packet is given before its silence counts as a loss when the acks show it
  // overtaken, or when nothing sent after it could show that: the round trip, a quarter more
  // and kProbeSlackMs for the peer's ack delay; never more than the resend delay, which it is
  // while the round trip is unknown. Before the first ack too, so that a lost ack of the first
  // burst costs one probe, not the whole window sent again a resend delay later.
  static int ProbeDelayMs(const RoundTrip& roundTrip);
  // A pause this long in first transmissions ends a burst: a quarter round trip, 1 ms at least.
  static int BurstGapMs(const RoundTrip& roundTrip);
  // How many of the window's first places a packet entering them goes twice in, by the losses
  // the acks show (the 2 % floor aside).
  int FrontCopies() const;

 private:
  static std::size_t Slot(std::uint16_t sequence) { return sequence % kWindowSize; }
  // The per-packet times are kept as their low 32 bits: each lies within a resend delay or a
  // probe delay of the latest transmission, far inside the 24 days 32 bits tell apart.
  using Stamp = std::uint32_t;
  static Stamp StampOf(std::int64_t ms) { return static_cast<Stamp>(ms); }
  // The time of `stamp`, the one nearest to `nearMs`.
  static std::int64_t TimeOf(Stamp stamp, std::int64_t nearMs) {
    return nearMs + static_cast<std::int32_t>(stamp - StampOf(nearMs));
  }
  std::int64_t SentAtMs(std::size_t slot) const { return TimeOf(sentAtMs_[slot], lastSendMs_); }
  // The packet a probe would go to, if one is due at `dueMs`.
  struct Probe {
    std::uint16_t sequence;
    std::int64_t dueMs;
  };
  Probe NextProbe(Window window, const RoundTrip& roundTrip) const;
  void MarkOvertaken(Window window, std::int64_t nowMs);
  // The copies due by `nowMs` join the plan; returns the new count.
  std::size_t SendDueCopies(Window window, std::int64_t nowMs, Plan& out, std::size_t count);
  void NoteLoss();
  void Record(std::uint16_t sequence, std::int64_t nowMs);

  // In the window and not acknowledged; of those, sent at least once.
  std::bitset<kWindowSize> inFlight_;
  std::bitset<kWindowSize> sent_;
  std::array<Stamp, kWindowSize> sentAtMs_{};
  // Each packet's latest transmission, numbered in the order they left (sentOrder_); the
  // number of its first transmission (firstOrder_): an ack, whichever copy it answers, shows
  // that something sent no earlier arrived; the highest such number acknowledged (ackedOrder_).
  std::array<std::uint32_t, kWindowSize> sentOrder_{};
  std::array<std::uint32_t, kWindowSize> firstOrder_{};
  // The number of the first copy of the packet's latest transmission.
  std::array<std::uint32_t, kWindowSize> groupOrder_{};
  std::uint32_t sendCounter_ = 0;
  std::uint32_t ackedOrder_ = 0;
  // The sequence whose ack raised ackedOrder_ since the last AfterAck, if one did.
  bool raised_ = false;
  std::uint16_t raisedBy_ = 0;
  std::bitset<kWindowSize> lost_;
  // Last sent as a hole the acks showed, not by its resend delay or a probe.
  std::bitset<kWindowSize> holeResent_;
  // The first packet of the window not sent yet, if any entered since the last plan.
  bool anyUnsent_ = false;
  std::uint16_t firstUnsent_ = 0;
  // An ack freed a packet since the last AfterAck.
  bool acked_ = false;
  // The latest transmission and the latest ack that freed a packet; whether the silence
  // after them was probed already; until when a probe holds back the resend delay's round.
  std::int64_t lastSendMs_ = 0;
  std::int64_t lastAckMs_ = -1;
  bool silenceProbed_ = false;
  std::int64_t timerHeldUntilMs_ = kSendAllNow;
  // Sent once so far (a copy sent with it aside): its ack times the round trip.
  std::bitset<kWindowSize> sentOnce_;
  // Packets acknowledged, and packets the acks showed lost, recently.
  std::uint32_t ackedCount_ = 0;
  std::uint32_t lostCount_ = 0;
  // Packets overtaken within the allowance, when each counts as lost, and the earliest.
  std::bitset<kWindowSize> overtaken_;
  std::array<Stamp, kWindowSize> lostAtMs_{};
  std::int64_t overtakenDueMs_ = kNeverDue;
  // Second copies waiting for their time, and that time (kCopyDelayMs); the latest first
  // transmission (a burst's first packet follows a pause).
  std::bitset<kWindowSize> copyPending_;
  std::int64_t nextCopyMs_ = kNeverDue;
  std::int64_t lastFirstSendMs_ = kSendAllNow;
  // Resend backoff: the doublings now in force, whether an ack freed a slot since the last
  // timed-out resend, and when the backoff last grew.
  int backoffShift_ = 0;
  bool ackedSinceResend_ = true;
  std::int64_t backoffAtMs_ = 0;
  // No later than the oldest send time of the packets in flight (kNeverDue with none): while
  // no resend can be due, a plan sends only the packets new to the window.
  std::int64_t oldestSentMs_ = kNeverDue;
};

}  // namespace platform::transport

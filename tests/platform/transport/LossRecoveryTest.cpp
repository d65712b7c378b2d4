#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "RoundTrips.h"
#include "platform/transport/channel/LossRecovery.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {
namespace {

using Reason = LossRecovery::Reason;
using Sent = std::vector<std::pair<std::uint16_t, Reason>>;

// The policy alone, fed what a channel would: packets entering the window, acks of sequences,
// and a plan at each step; the window's start follows the acks as the channel's does.
struct Sender {
  LossRecovery recovery;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  std::set<std::uint16_t> acked;
  // Pings of 83 and 84 ms: a resend delay of 200 ms (25 + 2.1 x 83.5), and a round trip of
  // 83 ms until the acks time one.
  RoundTrip roundTrip = PingedRoundTrip({83, 84});

  LossRecovery::Window Window() const { return {start, end}; }
  void Enter(int count) {
    for (int i = 0; i < count; ++i) {
      recovery.Entered(end);
      end = NextSequence(end);
    }
  }
  void Ack(std::int64_t now, const std::vector<std::uint16_t>& sequences) {
    for (const auto s : sequences) {
      if (RelativeSequence(s, start) < 0 || RelativeSequence(s, end) >= 0) continue;
      if (acked.insert(s).second) recovery.Acknowledged(s, now, roundTrip);
    }
    while (start != end && acked.count(start) != 0) start = NextSequence(start);
    recovery.AfterAck(Window(), roundTrip);
  }
  Sent Plan(std::int64_t now) {
    LossRecovery::Plan plan;
    const std::size_t count = recovery.PlanSends(Window(), now, roundTrip, plan);
    Sent sent;
    for (std::size_t i = 0; i < count; ++i) sent.emplace_back(plan[i].sequence, plan[i].reason);
    return sent;
  }
};

std::vector<std::uint16_t> Range(int from, int to) {
  std::vector<std::uint16_t> out;
  for (int s = from; s <= to; ++s) out.push_back(static_cast<std::uint16_t>(s));
  return out;
}

Sent All(std::vector<std::uint16_t> sequences, Reason reason) {
  Sent out;
  for (const auto s : sequences) out.emplace_back(s, reason);
  return out;
}

// At `at`: `enter` new packets, the acks of `ack` (if any), then the plan must send `sent`.
struct Step {
  std::int64_t at;
  int enter;
  std::vector<std::uint16_t> ack;
  Sent sent;
};

// A resend delay of 200 ms; twelve packets leave at 0 and their acks come back at 100: a
// probe delay of 100 + 25 + 15 = 140 ms, a reordering window of 100 / 8 = 12 ms. A second
// copy leaves 1 ms after the first, in a pass of its own, so that the peer answers it apart.
TEST(LossRecovery, SendsWhatTheAckPatternsCallFor) {
  auto allBut = [](std::initializer_list<int> lost, int count = 12) {
    std::vector<std::uint16_t> out;
    for (int s = 0; s < count; ++s) {
      if (std::find(lost.begin(), lost.end(), s) == lost.end()) out.push_back(s);
    }
    return out;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"on a clean link each packet leaves once",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 12, Range(0, 11), All(Range(12, 23), Reason::First)},
        {400, 0, Range(12, 23), {}}}},
      {"a hole below later acks goes at once with a second copy, and once only",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 0, allBut({2, 7}), {{2, Reason::Lost}, {7, Reason::Lost}}},
        {101, 0, {}, {{2, Reason::Copy}, {7, Reason::Copy}}},
        {102, 0, {}, {}},
        {150, 0, {2, 7}, {}}}},
      {"a packet overtaken within the reordering allowance is lost a reordering window after "
       "the ack that showed it",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 0, allBut({10}), {}},
        {111, 0, {}, {}},
        {112, 0, {}, {{10, Reason::Lost}}},
        {113, 0, {}, {{10, Reason::Copy}}}}},
      {"an overtaken packet whose ack comes within the reordering window is not sent again",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 0, allBut({10}), {}},
        {105, 0, {10}, {}},
        {112, 0, {}, {}}}},
      {"while the acks show losses a burst's first packet goes twice, unless a hole's resend "
       "goes with the burst",
       {{0, 24, {}, All(Range(0, 23), Reason::First)},
        // The new packets enter the window 22 places or more from its start, past the 12 the
        // front's copies take.
        {100, 12, allBut({2, 7}, 24),
         [] {
           Sent sent{{2, Reason::Lost}, {7, Reason::Lost}};
           for (auto s : Range(24, 35)) sent.emplace_back(s, Reason::First);
           return sent;
         }()},
        {101, 0, {}, {{2, Reason::Copy}, {7, Reason::Copy}}},
        // 24 to 35 still in flight: the burst enters the window 12 places or more from its
        // start.
        {200, 12, {2, 7}, All(Range(36, 47), Reason::First)},
        {201, 0, {}, {{36, Reason::Copy}}},
        {202, 0, {}, {}}}},
      {"while the acks show losses the packets entering the window's first places go twice, four "
       "places per percent lost (2 of 64 give 12)",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 0, allBut({2, 7}), {{2, Reason::Lost}, {7, Reason::Lost}}},
        {101, 0, {}, {{2, Reason::Copy}, {7, Reason::Copy}}},
        {200, 16, {2, 7}, All(Range(12, 27), Reason::First)},
        {201, 0, {}, All(Range(12, 23), Reason::Copy)},
        {202, 0, {}, {}}}},
      {"a lost ack of the first burst costs one probe a probe delay after it, by the round trip "
       "the peer's resend delay was set from (200 = 25 + 2.1 x 83 ms), not the window again",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {117, 0, {}, {}},
        {118, 0, {}, {{0, Reason::Probe}}},
        {218, 0, Range(0, 11), {}},
        {400, 0, {}, {}}}},
      {"after a silence one probe asks for the acks, and the resend delay waits for its answer",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 12, Range(0, 11), All(Range(12, 23), Reason::First)},
        {239, 0, {}, {}},
        {240, 0, {}, {{12, Reason::Probe}}},
        // The packets sent at 100 were due at 300.
        {379, 0, {}, {}},
        {380, 0, {}, All(Range(13, 23), Reason::TimedOut)},
        // No second probe without an ack in between: the timer goes on alone.
        {439, 0, {}, {}},
        {440, 0, {}, {{12, Reason::TimedOut}}}}},
      {"a hole's resend unanswered goes once more a probe delay later, then on the timer",
       {{0, 12, {}, All(Range(0, 11), Reason::First)},
        {100, 0, allBut({0}), {{0, Reason::Lost}}},
        {101, 0, {}, {{0, Reason::Copy}}},
        {239, 0, {}, {}},
        {240, 0, {}, {{0, Reason::Probe}}},
        {439, 0, {}, {}},
        {440, 0, {}, {{0, Reason::TimedOut}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at);
      sender.Enter(step.enter);
      if (!step.ack.empty()) sender.Ack(step.at, step.ack);
      EXPECT_EQ(sender.Plan(step.at), step.sent);
    }
  }
}

// An ack may name packets that never left (a hostile or confused peer): they are freed like
// any other, and the plan never walks outside the window the channel holds.
TEST(LossRecovery, AnAckOfPacketsNotYetSentKeepsThePlanInsideTheWindow) {
  Sender sender;
  sender.Enter(64);
  sender.Ack(0, Range(0, 9));
  ASSERT_EQ(sender.start, 10);
  sender.Enter(10);
  EXPECT_EQ(sender.Plan(0), All(Range(10, 73), Reason::First));
}

// What an unproven peer's budget held back counts as never sent: all of it leaves at once as
// first transmissions, holes and timers forgotten.
TEST(LossRecovery, SendAllNowSendsTheWindowAgainAsNew) {
  Sender sender;
  sender.Enter(12);
  ASSERT_EQ(sender.Plan(0).size(), 12u);
  sender.Ack(100, Range(3, 11));
  ASSERT_TRUE(sender.recovery.HasLost());
  sender.recovery.SendAllNow();
  EXPECT_FALSE(sender.recovery.HasLost());
  EXPECT_EQ(sender.recovery.NextDueMs(sender.Window(), 100, sender.roundTrip), 100);
  EXPECT_EQ(sender.Plan(100), All(Range(0, 2), Reason::First));
}

// The times kept per packet and per ping are their low 32 bits: a clock that crosses a
// multiple of 2^32 ms (49.7 days) while pings or packets are in flight changes nothing.
TEST(LossRecovery, KeepsItsTimesAcrossTheWrapOfTheirLow32Bits) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  for (const std::int64_t base : {std::int64_t{0}, kWrap - 120, kWrap + 60, 5 * kWrap - 120}) {
    SCOPED_TRACE(base);
    Sender sender;
    RoundTrip& trip = sender.roundTrip;
    trip = RoundTrip();
    trip.PingSent(2, base - 1100);
    ASSERT_EQ(trip.PongArrived(2, base - 1017), 83);
    trip.PingSent(3, base - 100);
    ASSERT_EQ(trip.PongArrived(3, base - 16), 84);
    ASSERT_EQ(trip.ResendDelayMs(), 200);
    sender.Enter(12);
    ASSERT_EQ(sender.Plan(base), All(Range(0, 11), Reason::First));
    // A lost ack of the whole burst: one probe 83 + 20 + 15 ms after it.
    EXPECT_EQ(sender.recovery.NextDueMs(sender.Window(), base, trip), base + 118);
    EXPECT_EQ(sender.Plan(base + 117), Sent{});
    EXPECT_EQ(sender.Plan(base + 118), (Sent{{0, Reason::Probe}}));
    // 10 overtaken by 11 within the allowance: lost a reordering window (130 / 8 ms) after
    // the ack, the acks having timed the round trip at 130 ms.
    std::vector<std::uint16_t> acked = Range(0, 9);
    acked.push_back(11);
    sender.Ack(base + 130, acked);
    EXPECT_EQ(trip.SmoothedMs(), 130);
    EXPECT_EQ(sender.recovery.NextDueMs(sender.Window(), base + 131, trip), base + 146);
    EXPECT_EQ(sender.Plan(base + 145), Sent{});
    EXPECT_EQ(sender.Plan(base + 146), (Sent{{10, Reason::Lost}}));
    EXPECT_EQ(sender.Plan(base + 147), (Sent{{10, Reason::Copy}}));
    // Its resend unanswered: one probe 130 + 32 + 15 ms later, then the timer's 200 ms.
    EXPECT_EQ(sender.Plan(base + 322), Sent{});
    EXPECT_EQ(sender.Plan(base + 323), (Sent{{10, Reason::Probe}}));
    EXPECT_EQ(sender.Plan(base + 522), Sent{});
    EXPECT_EQ(sender.Plan(base + 523), (Sent{{10, Reason::TimedOut}}));
  }
}

}  // namespace
}  // namespace platform::transport

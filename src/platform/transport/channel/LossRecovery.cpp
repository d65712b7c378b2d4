#include "platform/transport/channel/LossRecovery.h"

#include <algorithm>

#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

namespace {

// Whether order number `a` came after `b`, by more than `by`.
bool After(std::uint32_t a, std::uint32_t b, std::uint32_t by = 0) {
  return static_cast<std::int32_t>(a - b) > static_cast<std::int32_t>(by);
}

}  // namespace

int LossRecovery::ResendDelayMs(const RoundTrip& roundTrip) const {
  const int resendDelayMs = roundTrip.ResendDelayMs();
  if (backoffShift_ == 0) return resendDelayMs;
  const int backedOff = resendDelayMs << backoffShift_;
  return std::max(resendDelayMs, std::min(backedOff, kMaxBackedOffDelayMs));
}

int LossRecovery::ProbeDelayMs(const RoundTrip& roundTrip) {
  const int resendDelayMs = roundTrip.ResendDelayMs();
  const int rtt = roundTrip.SmoothedMs();
  if (rtt < 0) return resendDelayMs;
  return std::min(resendDelayMs, rtt + rtt / 4 + kProbeSlackMs);
}

int LossRecovery::FrontCopies() const {
  const auto share =
      lostCount_ * kFrontCopiesPerLossShare / std::max<std::uint32_t>(ackedCount_, kWindowSize);
  return static_cast<int>(std::min<std::uint32_t>(share, kMaxFrontCopies));
}

int LossRecovery::BurstGapMs(const RoundTrip& roundTrip) {
  const int rtt = roundTrip.SmoothedMs();
  return std::max(1, (rtt < 0 ? roundTrip.ResendDelayMs() : rtt) / 4);
}

void LossRecovery::Entered(std::uint16_t sequence) {
  const auto slot = Slot(sequence);
  inFlight_[slot] = true;
  sent_[slot] = false;
  lost_[slot] = false;
  holeResent_[slot] = false;
  overtaken_[slot] = false;
  copyPending_[slot] = false;
  if (!anyUnsent_) {
    anyUnsent_ = true;
    firstUnsent_ = sequence;
  }
}

void LossRecovery::NoteLoss() {
  if (lostCount_ < kLossSpan) ++lostCount_;
}

void LossRecovery::Acknowledged(std::uint16_t sequence, std::int64_t nowMs, RoundTrip& roundTrip) {
  const auto slot = Slot(sequence);
  if (!inFlight_[slot]) return;
  if (sent_[slot]) {
    if (sentOnce_[slot]) roundTrip.Acknowledged(nowMs - SentAtMs(slot));
    // Whichever copy arrived left no earlier than the first one.
    if (After(firstOrder_[slot], ackedOrder_)) {
      ackedOrder_ = firstOrder_[slot];
      raised_ = true;
      raisedBy_ = sequence;
    }
  }
  if (++ackedCount_ >= kLossSpan) {
    ackedCount_ /= 2;
    lostCount_ /= 2;
  }
  inFlight_[slot] = false;
  sent_[slot] = false;
  lost_[slot] = false;
  holeResent_[slot] = false;
  overtaken_[slot] = false;
  copyPending_[slot] = false;
  acked_ = true;
  lastAckMs_ = nowMs;
  silenceProbed_ = false;
}

void LossRecovery::AfterAck(Window window, const RoundTrip& roundTrip) {
  if (!acked_) return;
  acked_ = false;
  // The peer is answering: resends go at the peer's own delay again.
  ackedSinceResend_ = true;
  backoffShift_ = 0;
  const bool raised = raised_;
  raised_ = false;
  // A packet still in flight that left before a since-acknowledged one, by more than the
  // reordering allowance, was lost on the way: it goes again now, not a resend delay later.
  // Only a raised ackedOrder_ finds new losses, and only below the packet that raised it:
  // every packet after that one in sequence first left after it.
  if (!raised || RelativeSequence(raisedBy_, window.start) <= 0 ||
      RelativeSequence(raisedBy_, window.end) >= 0) {
    return;
  }
  // Overtaken within the allowance: lost once the reordering window has passed since this ack,
  // and no later than a probe delay after it left.
  const int probeDelay = ProbeDelayMs(roundTrip);
  const int rtt = roundTrip.SmoothedMs();
  const int reorderWindow =
      rtt < 0 ? probeDelay : std::max(1, rtt / static_cast<int>(kReorderWindowShare));
  for (std::uint16_t s = window.start; s != raisedBy_; s = NextSequence(s)) {
    const auto slot = Slot(s);
    if (!inFlight_[slot] || !sent_[slot] || lost_[slot]) continue;
    if (After(ackedOrder_, sentOrder_[slot], kReorderAllowance)) {
      lost_[slot] = true;
      overtaken_[slot] = false;
      NoteLoss();
    } else if (!overtaken_[slot] && After(ackedOrder_, groupOrder_[slot])) {
      overtaken_[slot] = true;
      const std::int64_t lostAt = std::min(lastAckMs_ + reorderWindow, SentAtMs(slot) + probeDelay);
      lostAtMs_[slot] = StampOf(lostAt);
      overtakenDueMs_ = std::min(overtakenDueMs_, lostAt);
    }
  }
}

void LossRecovery::MarkOvertaken(Window window, std::int64_t nowMs) {
  overtakenDueMs_ = kNeverDue;
  for (std::uint16_t s = window.start; s != window.end; s = NextSequence(s)) {
    const auto slot = Slot(s);
    if (!overtaken_[slot]) continue;
    const std::int64_t lostAt = TimeOf(lostAtMs_[slot], nowMs);
    if (nowMs >= lostAt) {
      overtaken_[slot] = false;
      lost_[slot] = true;
      NoteLoss();
    } else {
      overtakenDueMs_ = std::min(overtakenDueMs_, lostAt);
    }
  }
}

static_assert(LossRecovery::kCopyDelayMs == 1,
              "the copies waiting leave together only while each waits one millisecond");

std::size_t LossRecovery::SendDueCopies(Window window, std::int64_t nowMs, Plan& out,
                                        std::size_t count) {
  if (nowMs < nextCopyMs_) return count;
  nextCopyMs_ = kNeverDue;
  // Every copy waiting is due at once (kCopyDelayMs).
  for (std::uint16_t s = window.start; s != window.end; s = NextSequence(s)) {
    const auto slot = Slot(s);
    if (!copyPending_[slot]) continue;
    copyPending_[slot] = false;
    // Its ack may answer either copy: it no longer times the round trip.
    sentOnce_[slot] = false;
    sentOrder_[slot] = ++sendCounter_;
    lastSendMs_ = nowMs;
    out[count++] = {s, Reason::Copy};
  }
  return count;
}

LossRecovery::Probe LossRecovery::NextProbe(Window window, const RoundTrip& roundTrip) const {
  const Probe none{0, kNeverDue};
  if (window.start == window.end) return none;
  const auto slot = Slot(window.start);
  if (!inFlight_[slot] || !sent_[slot] || lost_[slot]) return none;
  // A hole's resend, or the last packet that entered the window on its first send while the
  // acks show losses (on a clean link a late ack is likelier than a loss).
  const bool tail = NextSequence(window.start) == window.end && sentOnce_[slot] && lostCount_ > 0;
  const int probeDelay = ProbeDelayMs(roundTrip);
  // No earlier than its resend would be (before the first ack, say): the timer sends it.
  if (probeDelay >= roundTrip.ResendDelayMs()) return none;
  std::int64_t due = kNeverDue;
  if (holeResent_[slot] || tail) due = SentAtMs(slot) + probeDelay;
  // Nothing acknowledged since the latest transmission, a probe delay ago: the acks of a whole
  // burst may be lost (or late), and one packet asks for them again, where the resend delay
  // would send the window. Once per ack, so a peer that stops answering gets one.
  if (!silenceProbed_ && lastAckMs_ <= lastSendMs_) {
    due = std::min(due, lastSendMs_ + probeDelay);
  }
  if (due == kNeverDue) return none;
  return {window.start, due};
}

std::int64_t LossRecovery::NextDueMs(Window window, std::int64_t nowMs,
                                     const RoundTrip& roundTrip) const {
  if (lost_.any()) return nowMs;
  if (window.start == window.end || oldestSentMs_ == kNeverDue) return kNeverDue;
  const std::int64_t resend = std::max(oldestSentMs_ + ResendDelayMs(roundTrip), timerHeldUntilMs_);
  return std::max(
      nowMs, std::min({resend, overtakenDueMs_, nextCopyMs_, NextProbe(window, roundTrip).dueMs}));
}

void LossRecovery::Record(std::uint16_t sequence, std::int64_t nowMs) {
  const auto slot = Slot(sequence);
  sentAtMs_[slot] = StampOf(nowMs);
  lastSendMs_ = nowMs;
  sentOrder_[slot] = ++sendCounter_;
  groupOrder_[slot] = sentOrder_[slot];
  // A new transmission: what was due for the one before does not follow it.
  overtaken_[slot] = false;
  copyPending_[slot] = false;
}

std::size_t LossRecovery::PlanSends(Window window, std::int64_t nowMs, const RoundTrip& roundTrip,
                                    Plan& out) {
  std::size_t count = 0;
  if (nowMs >= overtakenDueMs_) MarkOvertaken(window, nowMs);
  // The first packet in flight, a hole's resend or the last packet sent, unanswered for a
  // round trip and a margin, goes once more ahead of its resend delay: it or its ack was
  // lost, and nothing sent after it can show that. Once per such transmission.
  const Probe probe = NextProbe(window, roundTrip);
  if (nowMs >= probe.dueMs) {
    const auto slot = Slot(probe.sequence);
    silenceProbed_ = true;
    // The probe's ack is awaited before the resend delay sends the rest again.
    timerHeldUntilMs_ = nowMs + ProbeDelayMs(roundTrip);
    holeResent_[slot] = false;
    sentOnce_[slot] = false;
    Record(probe.sequence, nowMs);
    out[count++] = {probe.sequence, Reason::Probe};
  }
  // Every packet in flight was sent when it entered the window, so unless a resend may be due
  // only the new ones go, in the same order the whole walk would send them.
  const int delay = ResendDelayMs(roundTrip);
  const bool timerOpen = nowMs >= timerHeldUntilMs_;
  const bool resendDue =
      lost_.any() || (timerOpen && oldestSentMs_ != kNeverDue && nowMs - oldestSentMs_ >= delay);
  std::uint16_t from = window.end;
  if (resendDue) {
    from = window.start;
  } else if (anyUnsent_) {
    const int rel = RelativeSequence(firstUnsent_, window.start);
    from = rel < 0 ? window.start : firstUnsent_;
  }
  anyUnsent_ = false;
  std::int64_t oldest = resendDue ? kNeverDue : oldestSentMs_;
  bool timedOut = false;
  // The first new packet after a pause starts a burst; while the acks show losses it goes
  // twice, as a hole's resend does, unless a hole's resend goes with the burst or waits for
  // its ack: its copy draws a second ack already. So do the new packets entering the window's
  // first places, whose loss would cost the next round nearly a window.
  const bool lossy =
      lostCount_ * kBurstCopyLossOneIn >= std::max<std::uint32_t>(ackedCount_, kWindowSize);
  bool burstCopy = lossy && nowMs - lastFirstSendMs_ >= BurstGapMs(roundTrip);
  const int frontCopies = lossy ? FrontCopies() : 0;
  std::array<std::uint16_t, kWindowSize> copies;
  std::size_t copyCount = 0;
  for (std::uint16_t s = from; s != window.end; s = NextSequence(s)) {
    const auto slot = Slot(s);
    if (!inFlight_[slot]) continue;
    const bool hole = lost_[slot];
    const bool first = !sent_[slot];
    Reason reason = Reason::First;
    if (!first) {
      if (!hole && (!timerOpen || nowMs - SentAtMs(slot) < delay)) {
        oldest = std::min(oldest, SentAtMs(slot));
        continue;
      }
      timedOut = timedOut || !hole;
      reason = hole ? Reason::Lost : Reason::TimedOut;
    } else {
      firstOrder_[slot] = sendCounter_ + 1;
    }
    sent_[slot] = true;
    lost_[slot] = false;
    holeResent_[slot] = hole;
    sentOnce_[slot] = first;
    oldest = std::min(oldest, nowMs);
    Record(s, nowMs);
    out[count++] = {s, reason};
    // A hole's resend goes twice: lost again, it would hold the window a probe delay longer.
    // A new packet near the window's start, lost, would hold the next round's window back.
    if (hole || (first && RelativeSequence(s, window.start) < frontCopies) ||
        (first && burstCopy && copyCount == 0 && holeResent_.none())) {
      copies[copyCount++] = s;
    }
    if (first) {
      burstCopy = false;
      lastFirstSendMs_ = nowMs;
    }
  }
  count = SendDueCopies(window, nowMs, out, count);
  for (std::size_t i = 0; i < copyCount; ++i) copyPending_[Slot(copies[i])] = true;
  if (copyCount > 0) nextCopyMs_ = std::min(nextCopyMs_, nowMs + kCopyDelayMs);
  oldestSentMs_ = oldest;
  if (timedOut) {
    // A resend round that the acks did not answer: the next one waits twice as long, until
    // an ack frees a slot.
    if (ackedSinceResend_) {
      ackedSinceResend_ = false;
      backoffAtMs_ = nowMs;
    } else if (nowMs - backoffAtMs_ >= delay && backoffShift_ < kMaxBackoffShift) {
      ++backoffShift_;
      backoffAtMs_ = nowMs;
    }
  }
  return count;
}

void LossRecovery::SendAllNow() {
  sent_.reset();
  lost_.reset();
  holeResent_.reset();
  overtaken_.reset();
  copyPending_.reset();
  overtakenDueMs_ = kNeverDue;
  nextCopyMs_ = kNeverDue;
  oldestSentMs_ = kSendAllNow;
  timerHeldUntilMs_ = kSendAllNow;
}

void LossRecovery::Clear() { *this = LossRecovery(); }

}  // namespace platform::transport

// The built server relaying bursts of reliable area events, hundreds in flight per client at
// once (far past a reliable channel's 64-packet window, so they queue at the clients and at the
// server), over a link that delays and drops datagrams both ways: every other member gets every
// ordered and unordered event once, ordered ones in each sender's order (a fragmented one among
// them), sequenced ones never twice nor older than one already delivered, and the newest
// sequenced one always; no connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"
#include "e2e/support/LossyLink.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "support/RelayTestClient.h"

namespace program_e2e {
namespace reliable_burst {
namespace {

using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;
using platform::transport::DeliveryMethod;
using relay::testing::ReceivedMessage;
using relay::testing::RelayTestClient;

constexpr std::uint8_t kBurstCode = 42;
constexpr std::uint32_t kOrdered = 400;
constexpr std::uint32_t kUnordered = 150;
constexpr std::uint32_t kSequenced = 100;
// One ordered event in the middle is large enough to leave in fragments (about 20 of them).
constexpr std::uint32_t kBigIndex = kOrdered / 2;
constexpr std::size_t kBigSize = 20'000;
constexpr std::size_t kSmallSize = 24;
// What the last bytes of each event's payload say: sender, method, number, a check byte.
constexpr std::size_t kTrailer = 7;

std::uint8_t Tag(DeliveryMethod method) { return static_cast<std::uint8_t>(method); }

std::uint8_t Filler(std::size_t sender, std::uint32_t number, std::size_t b) {
  return static_cast<std::uint8_t>(sender * 31 + number * 7 + b);
}

std::vector<std::uint8_t> Payload(std::size_t sender, DeliveryMethod method, std::uint32_t number,
                                  std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t b = 0; b + kTrailer < size; ++b) payload[b] = Filler(sender, number, b);
  std::uint8_t* trailer = payload.data() + size - kTrailer;
  trailer[0] = static_cast<std::uint8_t>(sender);
  trailer[1] = Tag(method);
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<std::uint8_t>(number >> (8 * i));
  trailer[6] = static_cast<std::uint8_t>(size);
  return payload;
}

struct Event {
  std::size_t sender = 0;
  std::uint8_t tag = 0;
  std::uint32_t number = 0;
  std::size_t payloadSize = 0;
  bool intact = false;
};

// Reads an event back from the message the relay delivered: code, header, payload. The payload
// is the message's tail; its size is told by the check byte (and its filler checked) for the
// small events, by the number for the big one.
Event Read(const ReceivedMessage& m, DeliveryMethod delivery) {
  Event e;
  const auto& bytes = m.bytes;
  if (bytes.size() < kTrailer + 1) return e;
  const std::uint8_t* trailer = bytes.data() + bytes.size() - kTrailer;
  e.sender = trailer[0];
  e.tag = trailer[1];
  for (int i = 0; i < 4; ++i) e.number |= static_cast<std::uint32_t>(trailer[2 + i]) << (8 * i);
  e.payloadSize = e.tag == Tag(DeliveryMethod::ReliableOrdered) && e.number == kBigIndex
                      ? kBigSize
                      : kSmallSize;
  e.intact = e.tag == Tag(delivery) && bytes.size() > e.payloadSize &&
             trailer[6] == static_cast<std::uint8_t>(e.payloadSize);
  const std::size_t start = bytes.size() - e.payloadSize;
  for (std::size_t b = 0; e.intact && b + kTrailer < e.payloadSize; ++b) {
    e.intact = bytes[start + b] == Filler(e.sender, e.number, b);
  }
  return e;
}

// What one member received from each other member.
struct FromSender {
  std::vector<std::uint32_t> ordered;
  std::vector<std::uint32_t> unordered;
  std::vector<std::uint32_t> sequenced;
  std::size_t broken = 0;
};

struct LinkCase {
  std::size_t clients;
  std::chrono::milliseconds delay;
  double loss;
  std::uint32_t seed;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) {
  return out << c.clients << " clients, " << c.delay.count() << " ms each way, " << c.loss * 100
             << " % loss, seed " << c.seed;
}

class ReliableBurst : public SignOnServerTest<::testing::TestWithParam<LinkCase>> {};

TEST_P(ReliableBurst, EveryMemberGetsEveryEventOnceInEachSendersOrder) {
  const LinkCase c = GetParam();
  e2e::LossyLink link(port_, {c.delay, c.loss, c.seed});
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  for (std::size_t i = 0; i < c.clients; ++i) {
    clients.push_back(std::make_unique<RelayTestClient>());
    const auto ticket = ConnectTicket(fmt::format("4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3e{:02}", i));
    ASSERT_TRUE(ticket) << server_->Output();
    ASSERT_TRUE(clients[i]->Connect(link.Port(), relay::testing::OptionsFor(*ticket)));
    ASSERT_TRUE(clients[i]->WaitForHandshake(20s)) << "client " << i << "\n" << server_->Output();
  }
  // Every member in the area before anyone sends, so every event has every other as its audience.
  for (auto& client : clients) ASSERT_TRUE(client->SendJoinArea(multiplayer::AreaId(9)));
  for (std::size_t i = 0; i < c.clients; ++i) {
    ASSERT_TRUE(clients[i]->WaitForMessage(RelayMessageCode::AreaEvent, 20s))
        << "client " << i << "\n"
        << server_->Output();
  }

  const auto send = [&](std::size_t s, DeliveryMethod method, std::uint32_t number,
                        std::size_t size) {
    platform::io::ByteWriter writer;
    multiplayer::PutCustomRelayEventHeader(writer, static_cast<RelayMessageCode>(kBurstCode),
                                           clients[s]->Id(),
                                           RelayEventTarget::AreaOfInterestOthers);
    writer.WriteBytes(Payload(s, method, number, size));
    return clients[s]->Send(writer, method);
  };
  // Each member queues its whole burst at once, the three reliable methods interleaved.
  for (std::size_t s = 0; s < c.clients; ++s) {
    for (std::uint32_t n = 0; n < kOrdered; ++n) {
      ASSERT_TRUE(
          send(s, DeliveryMethod::ReliableOrdered, n, n == kBigIndex ? kBigSize : kSmallSize));
      if (n < kUnordered) {
        ASSERT_TRUE(send(s, DeliveryMethod::ReliableUnordered, n, kSmallSize));
      }
      if (n < kSequenced) {
        ASSERT_TRUE(send(s, DeliveryMethod::ReliableSequenced, n, kSmallSize));
      }
    }
  }

  // Takes member r's events until `done` holds; false (with what it holds) once the deadline
  // passes first.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<std::vector<FromSender>> got(c.clients, std::vector<FromSender>(c.clients));
  const auto receiveUntil = [&](std::size_t r, const auto& done) -> ::testing::AssertionResult {
    const auto isBurst = [](const ReceivedMessage& m) {
      return !m.bytes.empty() && m.bytes[0] == kBurstCode;
    };
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto m = clients[r]->WaitForMessage(isBurst, std::max(left, 0ms));
      if (!m) {
        std::string counts;
        for (std::size_t s = 0; s < c.clients; ++s) {
          const FromSender& f = got[r][s];
          counts += fmt::format(" [{}: {} ordered (last {}), {} unordered, {} sequenced]", s,
                                f.ordered.size(), f.ordered.empty() ? -1 : int(f.ordered.back()),
                                f.unordered.size(), f.sequenced.size());
        }
        std::string connected;
        for (auto& client : clients) connected += client->IsConnected() ? "1" : "0";
        const std::string output = server_->Output();
        return ::testing::AssertionFailure()
               << "member " << r << " stalled; the link dropped " << link.Dropped() << " of "
               << link.Dropped() + link.Forwarded() << ", overflowed " << link.Overflowed()
               << "; connected " << connected << ";" << counts << "\n"
               << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
      }
      const Event e = Read(*m, m->delivery);
      if (e.sender >= c.clients) return ::testing::AssertionFailure() << "a stranger's event";
      FromSender& f = got[r][e.sender];
      if (!e.intact) ++f.broken;
      switch (m->delivery) {
        case DeliveryMethod::ReliableOrdered:
          f.ordered.push_back(e.number);
          break;
        case DeliveryMethod::ReliableUnordered:
          f.unordered.push_back(e.number);
          break;
        case DeliveryMethod::ReliableSequenced:
          f.sequenced.push_back(e.number);
          break;
        default:
          return ::testing::AssertionFailure() << "an event came " << static_cast<int>(m->delivery);
      }
    }
    return ::testing::AssertionSuccess();
  };

  // Each member receives until it holds every other's ordered and unordered events.
  for (std::size_t r = 0; r < c.clients; ++r) {
    ASSERT_TRUE(receiveUntil(r, [&] {
      for (std::size_t s = 0; s < c.clients; ++s) {
        if (s == r) continue;
        if (got[r][s].ordered.size() < kOrdered || got[r][s].unordered.size() < kUnordered) {
          return false;
        }
      }
      return true;
    }));
  }
  // A sequenced event may be overtaken by a newer one on the relay's channel to a member (which
  // carries every sender's) and is then dropped; the newest one sent on it always arrives. Two
  // members in turn send one more, the only one then in flight: every other member gets it.
  for (std::size_t s = 0; s < 2; ++s) {
    ASSERT_TRUE(send(s, DeliveryMethod::ReliableSequenced, kSequenced, kSmallSize));
    for (std::size_t r = 0; r < c.clients; ++r) {
      if (r == s) continue;
      ASSERT_TRUE(receiveUntil(r, [&] {
        const auto& seen = got[r][s].sequenced;
        return !seen.empty() && seen.back() == kSequenced;
      }));
    }
  }

  std::vector<std::uint32_t> inOrder(kOrdered);
  for (std::uint32_t n = 0; n < kOrdered; ++n) inOrder[n] = n;
  for (std::size_t r = 0; r < c.clients; ++r) {
    for (std::size_t s = 0; s < c.clients; ++s) {
      const FromSender& f = got[r][s];
      if (s == r) {
        EXPECT_TRUE(f.ordered.empty() && f.unordered.empty() && f.sequenced.empty())
            << "member " << r << " got its own events back";
        continue;
      }
      EXPECT_EQ(f.broken, 0u) << r << " from " << s;
      EXPECT_EQ(f.ordered, inOrder) << r << " from " << s;
      const std::set<std::uint32_t> unordered(f.unordered.begin(), f.unordered.end());
      EXPECT_EQ(f.unordered.size(), kUnordered) << r << " from " << s << ": a duplicate";
      EXPECT_EQ(unordered.size(), kUnordered) << r << " from " << s;
      EXPECT_EQ(*unordered.rbegin(), kUnordered - 1) << r << " from " << s;
      // Never an older one after a newer one, nor one twice.
      for (std::size_t i = 1; i < f.sequenced.size(); ++i) {
        EXPECT_LT(f.sequenced[i - 1], f.sequenced[i])
            << r << " from " << s << ": older after newer";
      }
    }
  }
  // Nothing more came later (a duplicate after the last), and every connection stands.
  for (std::size_t r = 0; r < c.clients; ++r) {
    EXPECT_EQ(clients[r]->CountInInbox(static_cast<RelayMessageCode>(kBurstCode)), 0u) << r;
    EXPECT_TRUE(clients[r]->IsConnected()) << r;
    EXPECT_FALSE(clients[r]->WaitForDisconnect(0ms)) << r;
  }
  EXPECT_GT(link.Dropped(), 0u) << "the link lost nothing";
  EXPECT_EQ(link.Overflowed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, ReliableBurst,
                         ::testing::Values(LinkCase{8, 20ms, 0.02, 11},
                                           LinkCase{4, 60ms, 0.05, 23}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return fmt::format("{}Clients{}msEachWay{}PercentLoss",
                                              info.param.clients, info.param.delay.count(),
                                              static_cast<int>(info.param.loss * 100));
                         });

}  // namespace
}  // namespace reliable_burst
}  // namespace program_e2e

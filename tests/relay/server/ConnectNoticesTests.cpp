#include "relay/server/ConnectNotices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace relay {
namespace {

using Notices = std::vector<std::uint8_t>;

Notices Take(ConnectNotices& log, std::int32_t peer) {
  Notices got;
  log.TakeFor(peer, [&](std::span<const std::uint8_t> notice) {
    got.insert(got.end(), notice.begin(), notice.end());
  });
  return got;
}

std::vector<std::uint8_t> Notice(std::uint8_t about) { return {about}; }

// Players 1 and 2 were listed before the pass; 3 and 4 come in it. Each hears, once and in
// order, of those listed after it, and no newcomer of those before it or of itself; a peer
// that took its notices early (something else was sent to it) takes no copy at the end.
TEST(ConnectNotices, EachPeerTakesTheNoticesOfThoseAfterItOnceAndInOrder) {
  ConnectNotices log;
  EXPECT_TRUE(log.Empty());
  for (const std::int32_t newcomer : {3, 4}) {
    log.MarkCurrent(newcomer);
    log.Add(newcomer, Notice(static_cast<std::uint8_t>(newcomer)));
  }
  EXPECT_EQ(log.Size(), 2u);
  EXPECT_EQ(Take(log, 2), (Notices{3, 4})) << "something sent to 2 mid-pass";
  struct Case {
    std::int32_t peer;
    Notices expected;
  };
  const Case cases[] = {{1, {3, 4}}, {2, {}}, {3, {4}}, {4, {}}};
  for (const Case& c : cases) EXPECT_EQ(Take(log, c.peer), c.expected) << "peer " << c.peer;
  log.Clear();
  EXPECT_TRUE(log.Empty());

  // The next pass: 5 comes in, after 6 whose id was freed and is reused by a newcomer.
  log.MarkCurrent(6);
  log.Add(6, Notice(6));
  log.MarkCurrent(5);
  log.Add(5, Notice(5));
  const Case next[] = {{1, {6, 5}}, {3, {6, 5}}, {6, {5}}, {5, {}}};
  for (const Case& c : next) EXPECT_EQ(Take(log, c.peer), c.expected) << "peer " << c.peer;
  log.Clear();
  EXPECT_EQ(Take(log, 1), Notices{}) << "nothing pending after the pass";
}

}  // namespace
}  // namespace relay

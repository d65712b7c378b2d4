#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "relay/server/IRelayServer.h"

namespace relay {
namespace {

// A start handler that throws used to end the raise, so the handlers added after it (the ECS
// loop binding its scheduler, the orchestrator's readiness) never heard of the start. Every
// handler is called; the raiser then gets the first error.
TEST(RelayEventRaisingAll, EveryHandlerIsCalledAndTheFirstErrorPassedOn) {
  RelayEventRaisingAll<int> event;
  std::vector<std::string> calls;
  event.Add([&](int v) { calls.push_back("first " + std::to_string(v)); });
  event.Add([&](int) {
    calls.push_back("second");
    throw std::runtime_error("second failed");
  });
  event.Add([&](int) {
    calls.push_back("third");
    throw std::logic_error("third failed");
  });
  event.Add([&](int v) { calls.push_back("fourth " + std::to_string(v)); });
  try {
    event.Raise(7);
    FAIL() << "no error reached the raiser";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second failed");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second", "third", "fourth 7"}));

  // A plain event still stops at the first error: the raiser decides.
  RelayEvent<int> plain;
  int after = 0;
  plain.Add([](int) { throw std::runtime_error("x"); });
  plain.Add([&](int) { ++after; });
  EXPECT_THROW(plain.Raise(1), std::runtime_error);
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace relay

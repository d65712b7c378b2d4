#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// One request on a connection of its own from a chosen loopback source
// address, read until the server closes the connection.
struct BurstCall {
  std::string source;
  std::string request;
  std::string reply;
  bool done = false;
  std::chrono::steady_clock::time_point end{};

  // The status of the answer; 0 when none arrived.
  int Status() const;
  // The value of the member `name` of a flat JSON answer; empty when absent.
  std::string JsonText(const std::string& name) const;

  // Internal to the run.
  int fd = -1;
  std::size_t sent = 0;
};

// A loopback source address: 127.block.(index / 250).(1 + index % 250).
std::string BurstSource(int block, int index);

// POST /api/game/connect with a game ticket, closing after the answer.
std::string ConnectRequest(const std::string& gameTicket);

// Opens every call's connection at once on `threads` threads, each sending
// its request the moment it is connected, then reads them all until each is
// answered or closed or `deadline` passes.
// `onDone(i)` runs on a run thread as call i ends.
void RunBurst(std::uint16_t port, std::vector<BurstCall>& calls, std::size_t threads,
              std::chrono::seconds deadline, const std::function<void(std::size_t)>& onDone = {});

}  // namespace e2e

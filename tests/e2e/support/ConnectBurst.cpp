/*
 * Runs many HTTP requests at once over non-blocking sockets, each from its own loopback source
 * address. RunBurst splits the calls into contiguous ranges, one per thread, and RunSlice opens
 * its range and then drives it with poll: Step sends what is left of a request, then gathers the
 * reply until the server closes. Each call ends through Finish, which closes its socket and
 * reports it. Threads touch only their own range of the shared vector, so no lock guards it, and
 * it must not be resized during a run.
 */
#include "e2e/support/ConnectBurst.h"

#include "e2e/support/LoopbackSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

namespace {

// Marks the call done before `onDone` runs, so the callback can read its finished state; callbacks
// of different slices may run at the same time.
void Finish(std::vector<BurstCall>& calls, std::size_t i,
            const std::function<void(std::size_t)>& onDone) {
  auto& c = calls[i];
  c.done = true;
  c.end = Clock::now();
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  if (onDone) onDone(i);
}

void Step(std::vector<BurstCall>& calls, std::size_t i, short revents,
          const std::function<void(std::size_t)>& onDone) {
  auto& c = calls[i];
  if (c.sent < c.request.size()) {
    if ((revents & (POLLERR | POLLHUP)) != 0) return Finish(calls, i, onDone);
    const auto n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) c.sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINPROGRESS) Finish(calls, i, onDone);
    return;
  }
  // POLLERR and POLLHUP are not checked while reading: recv still hands over bytes that arrived
  // before the close, then returns 0 or an error.
  char buffer[16 * 1024];
  const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n > 0) {
    c.reply.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    Finish(calls, i, onDone);
  }
}

// Connects and sends the whole request at once, as a game client does; one
// whose handshake is not done yet is sent to by the poll loop when it is.
void Open(std::uint16_t port, std::vector<BurstCall>& calls, std::size_t i,
          const std::function<void(std::size_t)>& onDone) {
  auto& c = calls[i];
  c.fd = ConnectFrom(port, c.source, true);
  if (c.fd < 0) return Finish(calls, i, onDone);
  const auto n = ::send(c.fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
  if (n > 0) {
    // A short send is fine, since Step resumes at `sent`. The errnos below mean the handshake is
    // pending, so `sent` stays 0 and the poll loop retries.
    c.sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINPROGRESS) {
    Finish(calls, i, onDone);
  }
}

void RunSlice(std::uint16_t port, std::vector<BurstCall>& calls, std::size_t first,
              std::size_t last, Clock::time_point deadline,
              const std::function<void(std::size_t)>& onDone) {
  for (std::size_t i = first; i < last; ++i) Open(port, calls, i, onDone);
  std::vector<pollfd> polls;
  std::vector<std::size_t> owners;
  while (Clock::now() < deadline) {
    polls.clear();
    owners.clear();
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = calls[i];
      if (c.done) continue;
      // Waits for one event only: a connected socket is nearly always writable, so asking for
      // POLLOUT after the request is sent would make the loop spin.
      polls.push_back({c.fd, static_cast<short>(c.sent < c.request.size() ? POLLOUT : POLLIN), 0});
      owners.push_back(i);
    }
    if (polls.empty()) return;
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents != 0) Step(calls, owners[k], polls[k].revents, onDone);
    }
  }
  // Calls still open at the deadline are closed with whatever reply they have, so every call is
  // done when the slice returns.
  for (std::size_t i = first; i < last; ++i) {
    if (!calls[i].done) Finish(calls, i, onDone);
  }
}

}  // namespace

int BurstCall::Status() const {
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, hence at least 12 characters.
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

// Matches only `"name":"` without spaces and stops at the next quote; escapes are not decoded.
std::string BurstCall::JsonText(const std::string& name) const {
  const std::string key = "\"" + name + "\":\"";
  const auto at = reply.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  const auto to = reply.find('"', from);
  return to == std::string::npos ? std::string() : reply.substr(from, to - from);
}

// Index 249 gives 127.block.0.250 and index 250 gives 127.block.1.1, so the last octet stays
// within 1 to 250.
std::string BurstSource(int block, int index) {
  return "127." + std::to_string(block) + "." + std::to_string(index / 250) + "." +
         std::to_string(1 + index % 250);
}

std::string ConnectRequest(const std::string& gameTicket) {
  return "POST /api/game/connect HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
         "0\r\nAuthorization: Bearer " +
         gameTicket + "\r\n\r\n";
}

void RunBurst(std::uint16_t port, std::vector<BurstCall>& calls, std::size_t threads,
              std::chrono::seconds deadline, const std::function<void(std::size_t)>& onDone) {
  const auto until = Clock::now() + deadline;
  threads = std::max<std::size_t>(1, std::min(threads, calls.size()));
  // Rounded up so no call is left over: 10 calls on 4 threads give slices of 3, 3, 3 and 1.
  const std::size_t slice = (calls.size() + threads - 1) / threads;
  std::vector<std::thread> running;
  for (std::size_t first = 0; first < calls.size(); first += slice) {
    running.emplace_back(RunSlice, port, std::ref(calls), first,
                         std::min(calls.size(), first + slice), until, std::cref(onDone));
  }
  for (auto& t : running) t.join();
}

}  // namespace e2e

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

// Many game clients on a few threads: one non-blocking UDP socket each, polled by epoll loops
// (each loop thread owns an even slice of the clients) that speak as much of the client side
// of the reliable-UDP protocol as the load needs (connect, acks of reliable data, pongs,
// unreliable sends, unfragmented reliable sends). It lets a load generator drive a thousand
// connections without two threads per connection, so that the generator is not what saturates
// first. Fragments are not reassembled: a message's first fragment is handed over as the
// message's head.
namespace bench {

class LightClients {
 public:
  // Called on the client's loop thread with the client's index and a received message (or the head
  // of a fragmented one).
  using MessageHandler = std::function<void(std::size_t client, std::span<const std::uint8_t>)>;

  // `threads` loop threads (at least one, at most one per client).
  LightClients(std::uint16_t port, std::size_t count, MessageHandler onMessage,
               std::size_t threads = 1);
  ~LightClients();
  LightClients(const LightClients&) = delete;
  LightClients& operator=(const LightClients&) = delete;

  // Opens the sockets and starts the loops; false when a socket cannot be opened.
  bool Start();
  void Stop();

  // Starts connecting client i with the given connection data (any thread).
  void Connect(std::size_t i, std::span<const std::uint8_t> data);
  bool IsConnected(std::size_t i) const;
  // Whether client i acknowledges the reliable data it receives (it does by default); one that
  // does not still answers pings, so the server keeps it while its window never moves.
  void SetAcknowledging(std::size_t i, bool acknowledging);
  // One ReliableOrdered message of at most kMaxReliableMessage bytes, resent until acked;
  // any thread. False when it is too large.
  bool SendReliable(std::size_t i, std::span<const std::uint8_t> message);
  // One unreliable message; any thread.
  void SendUnreliable(std::size_t i, std::span<const std::uint8_t> message);
  // `count` copies of one small unreliable message, packed into Merged datagrams as a client's
  // merge buffer packs them; any thread. Returns the datagrams sent.
  std::size_t SendUnreliableMerged(std::size_t i, std::span<const std::uint8_t> message,
                                   std::size_t count);
  // Bytes of every datagram client i received.
  std::uint64_t BytesReceived(std::size_t i) const;
  // Reliable data packets client i received, and those of them it already held (sent again
  // although it had them: their ack was lost or late).
  std::uint64_t ReliableReceived(std::size_t i) const;
  std::uint64_t DuplicatesReceived(std::size_t i) const;

  // What fits one packet with the channel header, so nothing needs fragmenting.
  static constexpr std::size_t kMaxReliableMessage = 1000;
  std::size_t Size() const { return clients_.size(); }

 private:
  struct Client;
  // One loop thread and the clients [first, last) it owns.
  struct Loop {
    int epoll = -1;
    std::size_t first = 0;
    std::size_t last = 0;
    std::thread thread;
  };

  void Run(const Loop& loop);
  void Receive(Client& c, std::size_t index);
  void HandlePacket(Client& c, std::size_t index, std::span<const std::uint8_t> packet);
  void HandleReliable(Client& c, std::size_t index, std::uint8_t channel, std::uint16_t sequence,
                      std::span<const std::uint8_t> payload);
  void HandleAck(Client& c, std::span<const std::uint8_t> packet);
  void Update(Client& c, std::chrono::steady_clock::time_point now);

  const std::uint16_t port_;
  MessageHandler onMessage_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Loop> loops_;
  std::atomic<bool> running_{false};
};

}  // namespace bench

/*
 * Plays many clients of the transport's wire protocol at little cost: a UDP socket and some window
 * state each, served by a few epoll threads. Start opens the sockets and launches the loops; each
 * loop receives for its own range of clients and periodically runs Update, which sends connects,
 * pings, reliable messages, resends and acks. Connect and SendReliable only leave work for Update,
 * in atomics or under the client's mutex, while the unreliable sends go to the socket on the
 * caller's thread. The window and sequence state is touched by the client's loop alone, so it has
 * no lock.
 */
#include "LightClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "platform/transport/wire/Endpoint.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform::transport;

constexpr Dialect kDialect = Dialect::V1;
constexpr auto kConnectRetry = std::chrono::milliseconds(500);
// A client pings the server once a second, as the game clients' library does.
constexpr auto kPingPeriod = std::chrono::seconds(1);
constexpr auto kResendDelay = std::chrono::milliseconds(100);
// Acks go out on this period, as a client's 15 ms update would send them, a little sooner.
constexpr auto kUpdatePeriod = std::chrono::milliseconds(10);
constexpr int kPollMs = 2;
constexpr int kMaxEvents = 256;
constexpr std::size_t kMaxDatagram = 2048;
constexpr std::uint8_t kReliableUnorderedChannel = 0;
constexpr std::uint8_t kReliableOrderedChannel = 2;
constexpr std::size_t kChannels = 4;
// As many sequences as Window::bits has bits and as the 8 ack bytes describe; a change here has to
// change those too.
constexpr std::uint16_t kWindow = 64;

// The result is ignored: a datagram the socket won't take counts as lost. Update sends reliable
// packets again until they are acked.
void SendBytes(int fd, std::span<const std::uint8_t> bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
}

}  // namespace

struct LightClients::Client {
  struct Window {
    std::uint16_t start = 0;
    // The first sequence not yet received in a row; it runs ahead of start, which moves only when
    // a packet lands beyond the window.
    std::uint16_t expected = 0;
    std::uint64_t bits = 0;  // bit s % 64 for a received sequence s of the window
    bool ackPending = false;
  };

  // One reliable packet in flight.
  struct Pending {
    // Kept whole, so a resend is the same bytes again.
    std::vector<std::uint8_t> packet;  // header included
    Clock::time_point sentAt{};
    bool inUse = false;
  };

  int fd = -1;
  std::mutex mutex;  // guards connectData and outgoing
  std::vector<std::uint8_t> connectData;
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::atomic<bool> wantsConnect{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> acknowledging{true};
  std::atomic<std::uint8_t> connectionNumber{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> reliableReceived{0};
  std::atomic<std::uint64_t> duplicatesReceived{0};
  // Identifies this client's connect request; an accept has to carry the same value.
  std::int64_t connectTime = 0;
  Clock::time_point lastConnect{};
  Clock::time_point lastPing{};
  std::uint16_t pingSequence = 0;
  std::array<Window, kChannels> windows{};
  // ReliableOrdered sender: next sequence, window start and the in-flight slots.
  std::uint16_t nextSequence = 0;
  std::uint16_t sendStart = 0;
  // A sequence s lives in slot s % 64. At most 64 are in flight, so two of them can't share a
  // slot.
  std::array<Pending, kWindow> pending{};
};

// At least one loop, and no more loops than clients. The ranges meet without gaps: 10 clients on 3
// loops give 0-3, 3-6 and 6-10, the end excluded.
LightClients::LightClients(std::uint16_t port, std::size_t count, MessageHandler onMessage,
                           std::size_t threads)
    : port_(port),
      onMessage_(std::move(onMessage)),
      loops_(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1))) {
  for (std::size_t i = 0; i < count; ++i) clients_.push_back(std::make_unique<Client>());
  for (std::size_t k = 0; k < loops_.size(); ++k) {
    loops_[k].first = count * k / loops_.size();
    loops_[k].last = count * (k + 1) / loops_.size();
  }
}

LightClients::~LightClients() {
  // The threads must be gone before their descriptors are closed, or a loop could poll or read a
  // closed one.
  Stop();
  for (auto& c : clients_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  for (auto& loop : loops_) {
    if (loop.epoll >= 0) ::close(loop.epoll);
  }
}

// On false no thread has been started, and what was opened so far stays for the destructor to
// close.
bool LightClients::Start() {
  for (auto& loop : loops_) {
    loop.epoll = ::epoll_create1(0);
    if (loop.epoll < 0) return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t loop = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = *clients_[i];
    // One step is enough: the ranges follow each other and none is empty while there are clients.
    if (i >= loops_[loop].last) ++loop;
    c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return false;
    // Connecting a UDP socket fixes its peer: send needs no address, and the kernel delivers only
    // the server's datagrams.
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
      return false;
    epoll_event event{};
    event.events = EPOLLIN;
    // Run gets this index back with the event and finds the client by it.
    event.data.u64 = i;
    if (::epoll_ctl(loops_[loop].epoll, EPOLL_CTL_ADD, c.fd, &event) != 0) return false;
    // The added index keeps the values distinct even when two clients read the same clock tick.
    c.connectTime = Clock::now().time_since_epoch().count() + static_cast<std::int64_t>(i);
  }
  // Must come before the threads start, as a loop that finds it false ends at once.
  running_ = true;
  for (auto& l : loops_) l.thread = std::thread([this, &l] { Run(l); });
  return true;
}

// May be called twice, as by a caller and then the destructor: a joined thread is no longer
// joinable.
void LightClients::Stop() {
  running_ = false;
  for (auto& loop : loops_) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

void LightClients::Connect(std::size_t i, std::span<const std::uint8_t> data) {
  Client& c = *clients_.at(i);
  {
    std::lock_guard lock(c.mutex);
    c.connectData.assign(data.begin(), data.end());
  }
  // Set after the data is stored, so Update can't send a request with the old data. It isn't
  // cleared later, so a client the server disconnects asks again.
  c.wantsConnect = true;
}

void LightClients::SetAcknowledging(std::size_t i, bool acknowledging) {
  clients_[i]->acknowledging = acknowledging;
}

bool LightClients::IsConnected(std::size_t i) const { return clients_.at(i)->connected.load(); }

bool LightClients::SendReliable(std::size_t i, std::span<const std::uint8_t> message) {
  // Each message goes out as a single packet, without fragmenting, so a larger one is refused.
  // True means queued, not sent.
  if (message.size() > kMaxReliableMessage) return false;
  Client& c = *clients_.at(i);
  std::lock_guard lock(c.mutex);
  c.outgoing.emplace_back(message.begin(), message.end());
  return true;
}

std::uint64_t LightClients::BytesReceived(std::size_t i) const {
  return clients_.at(i)->bytesReceived.load();
}

std::uint64_t LightClients::ReliableReceived(std::size_t i) const {
  return clients_.at(i)->reliableReceived.load();
}

std::uint64_t LightClients::DuplicatesReceived(std::size_t i) const {
  return clients_.at(i)->duplicatesReceived.load();
}

void LightClients::SendUnreliable(std::size_t i, std::span<const std::uint8_t> message) {
  Client& c = *clients_.at(i);
  std::array<std::uint8_t, kMaxDatagram> packet;
  if (message.size() + 1 > packet.size()) return;
  packet[0] = MakeHeader(kDialect, PacketProperty::Unreliable, c.connectionNumber.load());
  std::copy(message.begin(), message.end(), packet.begin() + 1);
  SendBytes(c.fd, {packet.data(), message.size() + 1});
}

std::size_t LightClients::SendUnreliableMerged(std::size_t i, std::span<const std::uint8_t> message,
                                               std::size_t count) {
  Client& c = *clients_.at(i);
  const std::uint8_t number = c.connectionNumber.load();
  const std::size_t entry = kMergeEntryOverhead + kUnreliableHeaderSize + message.size();
  // Without this check a message too large for one datagram would never be taken off count, and
  // the outer loop wouldn't end.
  if (entry + kMergeHeaderSize > kMtu) return 0;
  std::array<std::uint8_t, kMtu> datagram;
  datagram[0] = MakeHeader(kDialect, PacketProperty::Merged, number);
  std::size_t sent = 0;
  // Fills each datagram before starting the next and returns the number of datagrams, not
  // messages: if 10 entries fit, a count of 25 gives 10, 10 and 5, so 3.
  while (count > 0) {
    std::size_t size = kMergeHeaderSize;
    for (; count > 0 && size + entry <= kMtu; --count) {
      datagram[size] = static_cast<std::uint8_t>(kUnreliableHeaderSize + message.size());
      datagram[size + 1] = 0;
      datagram[size + 2] = MakeHeader(kDialect, PacketProperty::Unreliable, number);
      std::copy(message.begin(), message.end(),
                datagram.begin() + static_cast<std::ptrdiff_t>(size + 3));
      size += entry;
    }
    SendBytes(c.fd, {datagram.data(), size});
    ++sent;
  }
  return sent;
}

void LightClients::Run(const Loop& loop) {
  std::array<epoll_event, kMaxEvents> events;
  auto nextUpdate = Clock::now();
  while (running_) {
    // The short timeout bounds how late a silent loop notices Stop or a due update. On an error n
    // is negative and no event is read.
    const int n = ::epoll_wait(loop.epoll, events.data(), kMaxEvents, kPollMs);
    for (int e = 0; e < n; ++e) {
      const auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
      Receive(*clients_[index], index);
    }
    const auto now = Clock::now();
    if (now < nextUpdate) continue;
    // Counted from now and not from the missed time, so a loop that fell behind doesn't run
    // several updates in a burst.
    nextUpdate = now + kUpdatePeriod;
    for (std::size_t i = loop.first; i < loop.last; ++i) Update(*clients_[i], now);
  }
}

void LightClients::Receive(Client& c, std::size_t index) {
  std::array<std::uint8_t, kMaxDatagram> buffer;
  for (;;) {
    const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Reads until the socket is drained. An empty datagram also ends the loop, but the
    // level-triggered epoll reports the socket again if more is waiting.
    if (got <= 0) return;
    c.bytesReceived.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    HandlePacket(c, index, {buffer.data(), static_cast<std::size_t>(got)});
  }
}

void LightClients::HandlePacket(Client& c, std::size_t index,
                                std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  const auto property = DecodeProperty(kDialect, packet[0]);
  if (!property) return;
  switch (*property) {
    case PacketProperty::ConnectAccept: {
      const auto accept = ParseConnectAccept(packet);
      // An accept for another request, or a repeated one, changes nothing.
      if (accept && accept->connectTime == c.connectTime && !c.connected) {
        // The number is stored before connected, so a thread that sees IsConnected true also sends
        // with the right number.
        c.connectionNumber = accept->connectionNumber;
        c.connected = true;
      }
      return;
    }
    case PacketProperty::Unreliable:
      onMessage_(index, packet.subspan(1));
      return;
    case PacketProperty::Channeled: {
      const auto channeled = ParseChanneled(packet);
      if (!channeled) return;
      if (channeled->channelId != kReliableOrderedChannel &&
          channeled->channelId != kReliableUnorderedChannel)
        return;
      // Only the first part of a fragmented message reaches the handler. The others get an empty
      // payload and are just tracked and acked, so a message of 3 parts makes one call.
      HandleReliable(c, index, channeled->channelId, channeled->sequence,
                     channeled->fragmented && channeled->fragmentPart != 0
                         ? std::span<const std::uint8_t>{}
                         : channeled->payload);
      return;
    }
    case PacketProperty::Merged: {
      std::size_t at = 1;
      // Entries are a two-byte length, low byte first, and then a whole packet, which is handled
      // like a datagram of its own. A zero length or one past the end drops the rest.
      while (at + 2 <= packet.size()) {
        const std::size_t length = packet[at] | static_cast<std::size_t>(packet[at + 1]) << 8;
        at += 2;
        if (length == 0 || at + length > packet.size()) return;
        HandlePacket(c, index, packet.subspan(at, length));
        at += length;
      }
      return;
    }
    case PacketProperty::Ping: {
      const auto sequence = ParsePing(packet);
      if (!sequence) return;
      std::array<std::uint8_t, 16> pong;
      const std::size_t size = WritePong(kDialect, pong, c.connectionNumber.load(), *sequence, 0);
      SendBytes(c.fd, {pong.data(), size});
      return;
    }
    case PacketProperty::Ack:
      HandleAck(c, packet);
      return;
    case PacketProperty::Disconnect:
      c.connected = false;
      return;
    default:
      return;
  }
}

void LightClients::HandleReliable(Client& c, std::size_t index, std::uint8_t channel,
                                  std::uint16_t sequence, std::span<const std::uint8_t> payload) {
  auto& w = c.windows[channel];
  if (sequence >= kMaxSequence) return;
  // Counts duplicates and packets dropped below as well, so the number of distinct ones is lower
  // when the server resends.
  c.reliableReceived.fetch_add(1, std::memory_order_relaxed);
  if (RelativeSequence(sequence, w.expected) > kWindow) return;
  const int distance = RelativeSequence(sequence, w.start);
  if (distance < 0) c.duplicatesReceived.fetch_add(1, std::memory_order_relaxed);
  // Older than the window, or two windows or more past its start: dropped, and no ack is
  // requested.
  if (distance < 0 || distance >= 2 * kWindow) return;
  // Slides just far enough to make this sequence the last in the window. With start 100 and
  // sequence 170 the distance is 70, so the new start is 107; the bits of 100 to 106 are cleared,
  // because 164 to 170 use the same positions.
  if (distance >= kWindow) {
    const auto newStart =
        static_cast<std::uint16_t>((w.start + distance - (kWindow - 1)) % kMaxSequence);
    for (std::uint16_t s = w.start; s != newStart; s = NextSequence(s))
      w.bits &= ~(std::uint64_t{1} << (s % kWindow));
    w.start = newStart;
  }
  // Set before the duplicate check: a repeated packet suggests the sender missed the ack, and
  // without a new one it would go on resending.
  w.ackPending = true;
  const std::uint64_t bit = std::uint64_t{1} << (sequence % kWindow);
  if ((w.bits & bit) != 0) {
    c.duplicatesReceived.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  w.bits |= bit;
  // Steps over everything received in a row: with 5 and 6 already in, the arrival of 4 moves
  // expected from 4 to 7. The second condition stops it one window past start, where the bits
  // would repeat.
  while ((w.bits >> (w.expected % kWindow) & 1) != 0 &&
         RelativeSequence(w.expected, w.start) < kWindow)
    w.expected = NextSequence(w.expected);
  // Order is not kept: the load only looks at each message's head.
  if (!payload.empty()) onMessage_(index, payload);
}

void LightClients::HandleAck(Client& c, std::span<const std::uint8_t> packet) {
  const auto ack = ParseAck(packet);
  // This side sends reliable data on the ordered channel only, and needs all 64 bits of the
  // window.
  if (!ack || ack->channelId != kReliableOrderedChannel || ack->bits.size() < 8) return;
  const std::uint16_t windowStart = ack->sequence;
  if (windowStart >= kMaxSequence) return;
  // An ack that starts before the oldest unacked packet is stale, and one a full window or more
  // ahead can't match what was sent.
  const int ahead = RelativeSequence(windowStart, c.sendStart);
  if (ahead < 0 || ahead >= kWindow) return;
  for (std::uint16_t s = c.sendStart; s != c.nextSequence; s = NextSequence(s)) {
    if (RelativeSequence(s, windowStart) >= kWindow) break;
    const std::size_t slot = s % kWindow;
    // Sequence 70 has slot 6, so its bit is bit 6 of byte 0. A set bit frees the slot and ends its
    // resends.
    if ((ack->bits[slot / 8] >> (slot % 8) & 1) != 0) c.pending[slot].inUse = false;
  }
  // The start passes acked packets only up to the first gap: with 5 open and 6 and 7 acked it
  // stays at 5. Moving it makes room for Update to send more.
  while (c.sendStart != c.nextSequence && !c.pending[c.sendStart % kWindow].inUse)
    c.sendStart = NextSequence(c.sendStart);
}

void LightClients::Update(Client& c, Clock::time_point now) {
  std::array<std::uint8_t, kMaxDatagram> packet;
  const std::uint8_t number = c.connectionNumber.load();
  if (c.wantsConnect && !c.connected && now - c.lastConnect >= kConnectRetry) {
    c.lastConnect = now;
    std::lock_guard lock(c.mutex);
    const Endpoint target = Endpoint::Loopback4(port_);
    // A request that wouldn't fit the buffer isn't sent.
    if (ConnectRequestSize(target, c.connectData.size()) <= packet.size()) {
      const std::size_t size =
          WriteConnectRequest(kDialect, packet, 0, c.connectTime, static_cast<std::int32_t>(c.fd),
                              target, c.connectData);
      SendBytes(c.fd, {packet.data(), size});
    }
  }
  // Until the accept arrives, messages stay in outgoing and acks stay pending.
  if (!c.connected) return;
  if (now - c.lastPing >= kPingPeriod) {
    c.lastPing = now;
    c.pingSequence = NextSequence(c.pingSequence);
    const std::size_t size = WritePing(kDialect, packet, number, c.pingSequence);
    SendBytes(c.fd, {packet.data(), size});
  }
  {
    // The lock is for outgoing, which SendReliable fills from other threads; the slots need none.
    std::lock_guard lock(c.mutex);
    // What doesn't fit the window stays queued until acks move sendStart.
    while (!c.outgoing.empty() && RelativeSequence(c.nextSequence, c.sendStart) < kWindow) {
      Client::Pending& slot = c.pending[c.nextSequence % kWindow];
      const auto& message = c.outgoing.front();
      slot.packet.resize(message.size() + kChanneledHeaderSize);
      WriteChanneledHeader(kDialect, PacketProperty::Channeled, slot.packet, number, c.nextSequence,
                           kReliableOrderedChannel);
      std::copy(message.begin(), message.end(),
                slot.packet.begin() + static_cast<std::ptrdiff_t>(kChanneledHeaderSize));
      slot.inUse = true;
      // A time far in the past, so the loop below finds the packet overdue and sends it in this
      // same pass.
      slot.sentAt = Clock::time_point{};
      c.outgoing.pop_front();
      c.nextSequence = NextSequence(c.nextSequence);
    }
  }
  // First sends and resends both happen here; a packet goes out again each 100 ms or so until its
  // slot is freed.
  for (std::uint16_t s = c.sendStart; s != c.nextSequence; s = NextSequence(s)) {
    Client::Pending& slot = c.pending[s % kWindow];
    if (!slot.inUse || now - slot.sentAt < kResendDelay) continue;
    slot.sentAt = now;
    SendBytes(c.fd, slot.packet);
  }
  for (std::uint8_t channel : {kReliableUnorderedChannel, kReliableOrderedChannel}) {
    auto& w = c.windows[channel];
    // With acknowledging off, ackPending stays set, so the ack goes out in the first pass after it
    // is turned on again.
    if (!w.ackPending || !c.acknowledging.load(std::memory_order_relaxed)) continue;
    w.ackPending = false;
    // One ack reports the whole window, however many packets came in since the last. Bit s % 64
    // lands in byte s % 64 / 8, the layout HandleAck reads.
    std::array<std::uint8_t, 8> bits;
    for (std::size_t b = 0; b < bits.size(); ++b)
      bits[b] = static_cast<std::uint8_t>(w.bits >> (8 * b));
    const std::size_t size = WriteAck(kDialect, packet, number, w.start, channel, bits);
    SendBytes(c.fd, {packet.data(), size});
  }
}

}  // namespace bench

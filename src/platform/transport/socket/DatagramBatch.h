#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

class UdpSocket;

// Datagrams read from one socket in a single recvmmsg call. The slots are reused from call
// to call, so a received datagram is valid until the next Receive.
class ReceiveBatch {
 public:
  // `capacity` datagrams of at most `slotSize` bytes each; a larger datagram is reported
  // with slotSize bytes (its tail cut), so a slot one byte above the largest accepted size
  // lets the caller refuse it as oversized.
  ReceiveBatch(std::size_t capacity, std::size_t slotSize);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Reads what is waiting, up to the capacity, without blocking. The number of datagrams
  // read (0 when none is waiting).
  std::size_t Receive(UdpSocket& socket);
  std::size_t Capacity() const { return capacity_; }
  std::span<const std::uint8_t> Data(std::size_t index) const;
  const Endpoint& From(std::size_t index) const { return from_[index]; }

 private:
  struct Native;
  const std::size_t capacity_;
  const std::size_t slotSize_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> sizes_;
  std::vector<Endpoint> from_;
  std::unique_ptr<Native> native_;
};

// Datagrams waiting to leave through one socket in a single sendmmsg call, in the order
// they were added.
class SendBatch {
 public:
  // What a failed send reports back: the datagram's tag and the errno.
  struct Failure {
    std::int32_t tag;
    int error;
  };

  explicit SendBatch(std::size_t capacity);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool Full() const { return entries_.size() >= capacity_; }
  bool Empty() const { return entries_.empty(); }
  // Copies the datagram in; `tag` comes back with a failure (-1 for none wanted).
  void Add(std::span<const std::uint8_t> datagram, const Endpoint& to, std::int32_t tag);
  // Sends everything added, in order, and empties the batch. Failures (datagrams the socket
  // refused) are appended to `failures`; a closed socket drops the datagrams.
  void Send(UdpSocket& socket, std::vector<Failure>& failures);
  // The same through the socket's descriptor (-1: closed), for a thread that owns no socket.
  void Send(int fd, std::vector<Failure>& failures);

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
    Endpoint to;
    std::int32_t tag;
  };
  struct Native;
  const std::size_t capacity_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::unique_ptr<Native> native_;
};

}  // namespace platform::transport

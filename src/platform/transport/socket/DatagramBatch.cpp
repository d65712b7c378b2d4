/*
 * Moves UDP datagrams between one socket and flat byte buffers, many per system call. On receive,
 * each datagram lands in a fixed-size slot and the usable ones are packed to the front, so indexes
 * below the returned count are valid. On send, payloads are appended to one buffer and the
 * kernel's headers are built only when the batch goes out. Both directions keep their arrays
 * between calls.
 */
#include "platform/transport/socket/DatagramBatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/transport/socket/SocketAddress.h"
#include "platform/transport/socket/UdpSocket.h"

namespace platform::transport {

struct ReceiveBatch::Native {
  std::vector<mmsghdr> headers;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> addresses;
};

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slotSize)
    : capacity_(capacity),
      slotSize_(slotSize),
      storage_(capacity * slotSize),
      sizes_(capacity),
      from_(capacity),
      native_(std::make_unique<Native>()) {
  native_->headers.resize(capacity);
  native_->iov.resize(capacity);
  native_->addresses.resize(capacity);
}

ReceiveBatch::~ReceiveBatch() = default;

std::span<const std::uint8_t> ReceiveBatch::Data(std::size_t index) const {
  return {storage_.data() + index * slotSize_, sizes_[index]};
}

std::size_t ReceiveBatch::Receive(UdpSocket& socket) {
  if (!socket.IsOpen()) return 0;
  auto& n = *native_;
  for (;;) {
    // The headers are rebuilt on every pass because recvmmsg overwrites msg_namelen, msg_flags and
    // msg_len with its results.
    for (std::size_t i = 0; i < capacity_; ++i) {
      n.iov[i] = iovec{storage_.data() + i * slotSize_, slotSize_};
      msghdr& h = n.headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &n.addresses[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &n.iov[i];
      h.msg_iovlen = 1;
      n.headers[i].msg_len = 0;
    }
    const int got = ::recvmmsg(socket.Fd(), n.headers.data(), static_cast<unsigned>(capacity_),
                               MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Errors reported for earlier sends (ICMP) are not datagrams; try the next one.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return 0;
    }
    // Datagrams from an address of another family are skipped by closing the gap.
    std::size_t kept = 0;
    for (int i = 0; i < got; ++i) {
      Endpoint from;
      if (!FromSockaddr(n.addresses[static_cast<std::size_t>(i)], from)) continue;
      const auto index = static_cast<std::size_t>(i);
      const std::size_t size = std::min<std::size_t>(n.headers[index].msg_len, slotSize_);
      // With three datagrams read and the second skipped, the third moves from slot 2 to slot 1.
      // Since kept never exceeds index, a move cannot overwrite a datagram still to be examined.
      if (kept != index) {
        std::memmove(storage_.data() + kept * slotSize_, storage_.data() + index * slotSize_, size);
      }
      sizes_[kept] = size;
      from_[kept] = from;
      ++kept;
    }
    // Returning 0 here would tell the caller that nothing is waiting, though more datagrams may be
    // queued behind the skipped ones.
    if (kept == 0 && got > 0) continue;
    return kept;
  }
}

struct SendBatch::Native {
  std::vector<mmsghdr> headers;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> addresses;
};

SendBatch::SendBatch(std::size_t capacity)
    : capacity_(capacity), native_(std::make_unique<Native>()) {
  entries_.reserve(capacity);
}

SendBatch::~SendBatch() = default;

void SendBatch::Add(std::span<const std::uint8_t> datagram, const Endpoint& to, std::int32_t tag) {
  // An offset, not a pointer, is kept because a later insert may reallocate bytes_.
  const std::size_t offset = bytes_.size();
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  entries_.push_back(Entry{offset, datagram.size(), to, tag});
}

void SendBatch::Send(UdpSocket& socket, std::vector<Failure>& failures) {
  Send(socket.Fd(), failures);
}

void SendBatch::Send(int fd, std::vector<Failure>& failures) {
  if (entries_.empty()) return;
  if (fd >= 0) {
    auto& n = *native_;
    const std::size_t count = entries_.size();
    // Add does not enforce capacity_, so the arrays follow the actual count; they never shrink.
    if (n.headers.size() < count) {
      n.headers.resize(count);
      n.iov.resize(count);
      n.addresses.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = entries_[i];
      n.iov[i] = iovec{bytes_.data() + e.offset, e.size};
      msghdr& h = n.headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &n.addresses[i];
      h.msg_namelen = ToSockaddr(e.to, n.addresses[i]);
      h.msg_iov = &n.iov[i];
      h.msg_iovlen = 1;
    }
    std::size_t start = 0;
    // sendmmsg stops at the first failure and returns an error only when its first datagram fails.
    // If the third of five is refused, one call returns 2, the next fails with start at 2, that
    // tag is recorded, and sending resumes at 3.
    while (start < count) {
      const int sent = ::sendmmsg(fd, n.headers.data() + start,
                                  static_cast<unsigned>(count - start), MSG_NOSIGNAL);
      if (sent > 0) {
        start += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // The datagram at `start` was refused; the ones after it still go.
      failures.push_back(Failure{entries_[start].tag, sent < 0 ? errno : EIO});
      ++start;
    }
  }
  // Reached with a closed descriptor too, so those datagrams are dropped without a Failure.
  entries_.clear();
  bytes_.clear();
}

}  // namespace platform::transport

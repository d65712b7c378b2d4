// The service pass and, for endpoints that have one, the service thread around it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"

namespace platform::transport {

namespace {

// recvmmsg calls per socket in one pass before the timers get their turn; what is left
// is read by the next pass, which the owner starts at once since the socket is readable.
constexpr int kReceiveRounds = 4;

// Clears a flag however the scope ends (a callback may throw through the pass).
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

thread_local NetHost* tServingHost = nullptr;

// Names the host whose pass runs on this thread for the pass's duration.
class ServingScope {
 public:
  explicit ServingScope(NetHost& host) : outer_(tServingHost) { tServingHost = &host; }
  ~ServingScope() { tServingHost = outer_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  NetHost* outer_;
};

}  // namespace

NetHost* NetHost::ServingOnThisThread() { return tServingHost; }

NetHost::Access::Access(const NetHost& host) : host_(const_cast<NetHost*>(&host)) {
  if (host_->shared_.load(std::memory_order_acquire) &&
      host_->serviceThreadId_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    host_->serviceMutex_.lock();
    locked_ = true;
  }
}

NetHost::Access::~Access() {
  if (!locked_) return;
  host_->SendBatches();
  host_->serviceMutex_.unlock();
}

bool NetHost::StartThread() {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    lastError_ = std::string("eventfd: ") + std::strerror(errno);
    socket4_.Close();
    socket6_.Close();
    localPort_ = 0;
    running_ = false;
    return false;
  }
  shared_.store(true, std::memory_order_release);
  serviceThread_ = std::jthread([this](std::stop_token stop) { ServiceLoop(stop); });
  return true;
}

void NetHost::StopThread() {
  if (!serviceThread_.joinable()) return;
  serviceThread_.request_stop();
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0) {
    // The counter cannot overflow here; the stop token is checked after every wait anyway.
  }
  serviceThread_.join();
  serviceThreadId_.store(std::thread::id{}, std::memory_order_release);
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void NetHost::Wake() {
  if (!shared_.load(std::memory_order_acquire) || wakeFd_ < 0) return;
  // A callback on the service thread needs no wake: the pass it runs in flushes.
  if (serviceThreadId_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0) {
    // EAGAIN: the counter is saturated, so a wake is already pending.
  }
}

void NetHost::ServiceLoop(std::stop_token stop) {
  serviceThreadId_.store(std::this_thread::get_id(), std::memory_order_release);
  bool full = false;
  while (!stop.stop_requested()) {
    std::int64_t timeoutMs = 0;
    {
      std::lock_guard lock(serviceMutex_);
      ServicePass(full);
      timeoutMs = lastFullUpdateMs_ + options_.updateIntervalMs - Now();
    }
    timeoutMs = std::clamp<std::int64_t>(timeoutMs, 0, options_.updateIntervalMs);
    pollfd fds[3];
    nfds_t count = 0;
    for (UdpSocket* s : {&socket4_, &socket6_}) {
      if (s->IsOpen()) fds[count++] = pollfd{s->Fd(), POLLIN, 0};
    }
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(timeoutMs));
    // A whole period without input or wake: every peer's timers are served, whatever the
    // transport's clock says (tests drive it by hand).
    full = ready == 0;
    if (ready > 0 && (fds[count - 1].revents & POLLIN) != 0) {
      std::uint64_t value = 0;
      if (::read(wakeFd_, &value, sizeof(value)) < 0) {
        // Drained by an earlier read.
      }
    }
  }
}

std::int64_t NetHost::Service() {
  Access access(*this);
  ServicePass(false);
  return lastFullUpdateMs_ + options_.updateIntervalMs;
}

void NetHost::Flush() {
  Access access(*this);
  if (inService_) return;
  FlushDirty(Now());
  SendBatches();
}

std::array<int, 2> NetHost::SocketFds() const {
  Access access(*this);
  return {socket4_.Fd(), socket6_.Fd()};
}

void NetHost::ServicePass(bool full) {
  // A callback that serves the endpoint again would reuse the receive slots it reads from.
  if (inService_ || !running_) return;
  FlagScope scope(inService_);
  ServingScope serving(*this);
  ReceiveFrom(socket4_);
  ReceiveFrom(socket6_);
  EndCutOffPeers();
  ReportRefusals();
  Update(full);
  SendBatches();
}

void NetHost::ReceiveFrom(UdpSocket& socket) {
  if (!socket.IsOpen() || !receive_) return;
  for (int round = 0; round < kReceiveRounds; ++round) {
    const std::size_t count = receive_->Receive(socket);
    if (count > 0) receivedMs_ = Now();
    for (std::size_t i = 0; i < count && running_; ++i) {
      ProcessDatagram(receive_->Data(i), receive_->From(i));
    }
    if (count < receive_->Capacity()) return;
  }
}

void NetHost::SendBatches() {
  FlushMergeOwner();
  out4_.Send(socket4_, sendFailures_);
  out6_.Send(socket6_, sendFailures_);
  for (const auto& failure : sendFailures_) {
    if (failure.error != EHOSTUNREACH && failure.error != ENETUNREACH) continue;
    if (const auto& peer = peers_.At(failure.tag)) {
      peer->conn_->unreachableErrno = failure.error;
      ScheduleNow(*peer);
    }
  }
  sendFailures_.clear();
  // Nothing built so far can name a removed peer's id any more.
  peers_.ReleaseIds();
}

}  // namespace platform::transport

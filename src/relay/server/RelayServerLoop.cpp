// The relay thread's loop: waits on the transport's sockets, on the scheduler's wake-up and
// on the 5 ms tick, and serves each as it becomes ready.
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "relay/server/RelayServer.h"

namespace relay {

namespace {

// What a cancelled loop wait reports, as the Warning's exception.
class OperationCanceledError : public std::runtime_error {
 public:
  OperationCanceledError() : std::runtime_error("The operation was canceled.") {}
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Passes over one descriptor before the others get a turn.
constexpr int kPassesPerTurn = 4;

}  // namespace

// Descriptors the loop waits on; they do not own their file descriptors (the transport
// and the relay close those).
struct RelayServer::LoopWaits {
  static constexpr std::size_t kWake = 0;
  std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> descriptors;
  std::vector<int> fds;

  ~LoopWaits() {
    for (auto& d : descriptors) {
      boost::system::error_code ignored;
      d->cancel(ignored);
      d->release();
    }
  }
};

void RelayServer::ArmLoopWaits() {
  auto waits = std::make_shared<LoopWaits>();
  auto& io = relayThread_->IoContext();
  waits->fds.push_back(wakeFd_);
  for (const int fd : transport_.SocketFds()) {
    if (fd >= 0) waits->fds.push_back(fd);
  }
  for (const int fd : waits->fds) {
    waits->descriptors.push_back(std::make_unique<boost::asio::posix::stream_descriptor>(io, fd));
  }
  waits_ = waits;
  // Served from the loop, not from inside the caller (which holds the loop's lock).
  const std::weak_ptr<LoopWaits> weak = waits;
  for (std::size_t i = 0; i < waits->fds.size(); ++i) {
    boost::asio::post(io, [this, weak, i] {
      if (!weak.expired()) ServeReady(weak, i);
    });
  }
}

void RelayServer::CloseLoopWaits() { waits_.reset(); }

void RelayServer::Watch(const std::weak_ptr<LoopWaits>& weak, std::size_t index) {
  const auto waits = weak.lock();
  if (!waits) return;
  waits->descriptors[index]->async_wait(
      boost::asio::posix::descriptor_base::wait_read,
      [this, weak, index](const boost::system::error_code& error) {
        if (error || weak.expired()) return;
        ServeReady(weak, index);
      });
}

void RelayServer::ServeReady(const std::weak_ptr<LoopWaits>& weak, std::size_t index) {
  for (int pass = 0; pass < kPassesPerTurn; ++pass) {
    const auto waits = weak.lock();
    if (!waits) return;
    const int fd = waits->fds[index];
    if (!Readable(fd)) return Watch(weak, index);
    if (index == LoopWaits::kWake) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(fd, &count, sizeof(count));
      RunQueuedWork();
    } else {
      ServeTransport();
    }
  }
  // Still busy: the tick and the other descriptors get their turn first.
  boost::asio::post(relayThread_->IoContext(), [this, weak, index] {
    if (!weak.expired()) ServeReady(weak, index);
  });
}

void RelayServer::ServeTransport() {
  try {
    transport_.Service();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  // The last newcomers' notices leave with the pass that admitted them.
  if (connectNotices_.Empty()) return;
  try {
    FlushConnectNotices();
    transport_.Flush();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
}

void RelayServer::RunQueuedWork() {
  try {
    scheduler_.Update();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  try {
    transport_.Flush();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
}

void RelayServer::Tick() {
  try {
    if (OnServerUpdate.HasHandlers()) OnServerUpdate.Raise(context_);
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  try {
    scheduler_.Update();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  // The transport's timers (its 15 ms update, resends, pings, timeouts) come due on this
  // tick, as they did when the tick woke the transport; the pass also sends what the tick
  // queued.
  ServeTransport();
  // A burst of capped lines followed by silence still has its count written, once its window
  // closes, not only before a next line that may never come.
  badInput_.ReportSuppressed();
  admissionLog_.ReportSuppressed();
  routineLog_.ReportSuppressed();
}

void RelayServer::EndLoop() {
  std::shared_ptr<std::promise<void>> done;
  {
    std::lock_guard lock(loopMutex_);
    if (timer_) timer_->Cancel();
    done = std::move(loopDone_);
  }
  CloseLoopWaits();
  if (!done) return;
  logger_.Warning(OperationCanceledError(), "Server loop was cancelled");
  done->set_value();
}

void RelayServer::StopOnRelayThread() {
  std::shared_ptr<std::promise<void>> done;
  {
    std::lock_guard lock(loopMutex_);
    if (timer_) timer_->Cancel();
    done = std::move(loopDone_);
  }
  CloseLoopWaits();
  transport_.Stop();
  connectNotices_.Clear();
  admissions_.clear();
  givenBack_.clear();
  // A loop stopped from outside has ended: its RunAsync future completes.
  if (done) done->set_value();
}

}  // namespace relay

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "multiplayer/SafeMessage.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"

namespace multiplayer {

// Raised to a caller of RunSynchronously whose call was still queued when the
// scheduler's owner thread unbound: the call will never run.
class SchedulerStoppedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by RunSynchronouslyWithin when the time limit passes or a stop is
// requested while the call is still queued. The call is then dropped.
class SchedulerWaitAbandonedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a cross-thread RunSynchronouslyWithin may wait.
struct WaitLimit {
  std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max();
  std::stop_token stop;
};

class PendingActionSchedulerBase;

namespace detail {

// One queue per group type (operation type and argument types). Every member
// is guarded by the scheduler's queue lock.
class PendingGroupBase {
 public:
  static constexpr std::size_t kInitialItemCapacity = 512;

  virtual ~PendingGroupBase() = default;
  // Runs the group's next item; called with `lock` held, which it releases
  // while the item runs.
  virtual void RunNext(std::unique_lock<std::mutex>& lock) = 0;
  // Drops the group's next item without running it; a waiting caller gets
  // `error`. Called with the queue lock held. Returns true for an action (no
  // caller to tell).
  virtual bool FailNext(const std::exception_ptr& error) = 0;
};

// A group's items in call order: added to one vector, taken from the other,
// the two swapped when the taken one runs out, so that once both have grown
// to the busiest batch queueing allocates nothing. Take needs an item queued.
template <class TItem>
class SwapQueue {
 public:
  SwapQueue() {
    incoming_.reserve(PendingGroupBase::kInitialItemCapacity);
    outgoing_.reserve(PendingGroupBase::kInitialItemCapacity);
  }

  void Push(TItem item) { incoming_.push_back(std::move(item)); }

  TItem Take() {
    if (readIndex_ >= outgoing_.size()) {
      outgoing_.clear();
      std::swap(incoming_, outgoing_);
      readIndex_ = 0;
    }
    return std::move(outgoing_[readIndex_++]);
  }

 private:
  std::vector<TItem> incoming_;
  std::vector<TItem> outgoing_;
  std::size_t readIndex_ = 0;
};

// Group numbers per context type, handed out on first cross-thread use.
template <class TContext>
struct GroupNumbering {
  static inline std::atomic<std::size_t> next{0};
};

template <class TContext, class TGroup>
std::size_t GroupIndexOf() {
  static const std::size_t index = GroupNumbering<TContext>::next.fetch_add(1);
  return index;
}

// Completion slot of one RunSynchronously call, pooled per function group and
// guarded by the queue lock.
template <class TResult>
struct CompletionSource {
  enum class State : std::uint8_t { Idle, Queued, Running, Completed, Abandoned };

  State state = State::Idle;
  std::conditional_t<std::is_void_v<TResult>, bool, std::optional<TResult>> result{};
  std::exception_ptr error;
  std::condition_variable_any signal;

  void Reset() {
    state = State::Idle;
    result = {};
    error = nullptr;
  }
};

}  // namespace detail

// The part of the scheduler that does not depend on the context type: owner
// binding, the queue lock, the group table, the call-ordered list of queued
// items and the drain.
class PendingActionSchedulerBase {
 public:
  static constexpr std::size_t kMaxGroupTypes = 256;
  static constexpr std::size_t kInitialGroupListCapacity = 2048;

  PendingActionSchedulerBase(const PendingActionSchedulerBase&) = delete;
  PendingActionSchedulerBase& operator=(const PendingActionSchedulerBase&) = delete;
  virtual ~PendingActionSchedulerBase();

  // Default-constructed id: no owner, every call runs inline on its caller.
  std::thread::id OwnerThread() const { return owner_.load(std::memory_order_acquire); }
  // Binds the scheduler to `owner`, or unbinds it with a default id. Queued
  // work is kept across a hand-over to another thread; unbinding fails every
  // queued call (waiting callers get SchedulerStoppedError) so that nothing
  // is left hanging.
  void SetOwnerThread(std::thread::id owner);
  void BindToCurrentThread() { SetOwnerThread(std::this_thread::get_id()); }
  void Unbind() { SetOwnerThread(std::thread::id{}); }

  // True when the caller may touch the owner's state: it is the owner, or no
  // owner is bound.
  bool IsOwnerOrUnbound() const {
    const std::thread::id owner = OwnerThread();
    return owner == std::thread::id{} || owner == std::this_thread::get_id();
  }
  // Throws std::logic_error naming both threads when called off the owner.
  void EnsureThread() const;

  // On the owner (or unbound): a view of the reader's unread bytes. Elsewhere:
  // a private copy. Either way the given reader is left at its end.
  SafeReader MakeSafe(platform::io::ByteReader& reader) const;
  // On the owner (or unbound): a view of the writer's bytes. Elsewhere: a
  // private copy; later writes to the writer do not change it.
  SafeBytes MakeSafe(const platform::io::ByteWriter& writer) const;

  // Number of calls queued and not yet run (for diagnostics and tests).
  std::size_t PendingCount() const;

  // Called on the queueing thread, under the queue lock, each time a call is queued for
  // the owner: the owner's wake-up. It must not block or call back in. Set it before any
  // other thread can queue.
  void SetQueuedHook(std::function<void()> hook) {
    std::lock_guard lock(queueLock_);
    queuedHook_ = std::move(hook);
  }

 protected:
  explicit PendingActionSchedulerBase(platform::logging::Logger logger);

  // Runs every call queued before it started, in call order. False at once
  // when already running (re-entry) or when nothing was queued.
  bool RunPending();

  // With the queue lock held: the group of type TGroup, created on first need.
  template <class TContext, class TGroup, class... A>
  TGroup& GroupFor(A&&... make) {
    const std::size_t index = detail::GroupIndexOf<TContext, TGroup>();
    if (index >= kMaxGroupTypes) {
      throw std::out_of_range("pending action group index exceeds the 256 group slots");
    }
    auto& slot = groups_[index];
    if (!slot) slot = std::make_unique<TGroup>(std::forward<A>(make)...);
    return static_cast<TGroup&>(*slot);
  }
  // With the queue lock held: records one queued item of `group`.
  void Enqueue(detail::PendingGroupBase& group) {
    pendingGroups_.push_back(&group);
    if (queuedHook_) queuedHook_();
  }
  bool IsOwnerOrUnboundLocked() const;

  mutable std::mutex queueLock_;
  const platform::logging::Logger logger_;

 private:
  std::atomic<std::thread::id> owner_{};
  std::array<std::unique_ptr<detail::PendingGroupBase>, kMaxGroupTypes> groups_;
  std::vector<detail::PendingGroupBase*> pendingGroups_;
  std::vector<detail::PendingGroupBase*> runningGroups_;
  std::size_t runIndex_ = 0;
  bool isUpdating_ = false;
  std::function<void()> queuedHook_;
};

}  // namespace multiplayer

#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "multiplayer/PendingActionSchedulerBase.h"

namespace multiplayer {

// Hands work to one owner thread. A call on the owner thread (or while no
// owner is bound) runs at once on the caller; a call from any other thread is
// queued and runs in the owner's next Update, all queued calls in the order
// they were made. RunSynchronously also blocks the caller until the owner has
// run the function and hands back its result or its error.
//
// Operations are invoked as op(context, args...). Each combination of
// operation type and argument types is one group with its own typed queue, so
// queueing stores the item by value and allocates nothing in steady state;
// pass your own object as the first argument instead of capturing it.
//
// The queue lock is never held while an operation runs or a caller waits, so
// an operation may call any scheduler, this one included.
template <class TContext>
class PendingActionScheduler : public PendingActionSchedulerBase {
 public:
  TContext& Context() { return context_; }

  // Runs everything queued before the call; false when nothing was queued or
  // when called again from inside a running operation. Owner only.
  virtual bool Update() = 0;

  template <class F, class... A>
  void Schedule(F&& operation, A&&... args);

  template <class F, class... A>
  std::invoke_result_t<F&, TContext&, std::decay_t<A>&...> RunSynchronously(F&& function,
                                                                            A&&... args);

  // As RunSynchronously, but gives up with SchedulerWaitAbandonedError when
  // the limit passes or its stop is requested while the call is still queued;
  // an abandoned call never runs. A call the owner has already started is
  // waited for to its end, whatever the limit.
  template <class F, class... A>
  std::invoke_result_t<F&, TContext&, std::decay_t<A>&...> RunSynchronouslyWithin(
      const WaitLimit& limit, F&& function, A&&... args);

 protected:
  PendingActionScheduler(TContext context, platform::logging::Logger logger)
      : PendingActionSchedulerBase(std::move(logger)), context_(std::forward<TContext>(context)) {}

 private:
  template <class F, class... A>
  class ActionGroup;
  template <class F, class... A>
  class FunctionGroup;

  template <class F, class... A>
  auto RunQueued(const WaitLimit* limit, F&& function, A&&... args);

  void LogFailure(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger_.Error(e, "Error executing pending action");
    } catch (...) {
      logger_.Error(std::runtime_error("non-standard exception"), "Error executing pending action");
    }
  }

  TContext context_;
};

// The type owners construct.
template <class TContext>
class PendingActionUpdater final : public PendingActionScheduler<TContext> {
 public:
  PendingActionUpdater(TContext context, platform::logging::Logger logger)
      : PendingActionScheduler<TContext>(std::forward<TContext>(context), std::move(logger)) {}

  bool Update() override { return this->RunPending(); }
};

template <class TContext>
template <class F, class... A>
class PendingActionScheduler<TContext>::ActionGroup final : public detail::PendingGroupBase {
 public:
  struct Item {
    F operation;
    std::tuple<A...> args;
  };

  explicit ActionGroup(PendingActionScheduler& owner) : owner_(owner) {}

  void Add(Item item) { items_.Push(std::move(item)); }

  void RunNext(std::unique_lock<std::mutex>& lock) override {
    Item item = Take();
    lock.unlock();
    try {
      std::apply([&](auto&... a) { std::invoke(item.operation, owner_.context_, a...); },
                 item.args);
    } catch (...) {
      owner_.LogFailure(std::current_exception());
    }
    lock.lock();
  }

  bool FailNext(const std::exception_ptr&) override {
    (void)Take();
    return true;
  }

 private:
  Item Take() { return items_.Take(); }

  PendingActionScheduler& owner_;
  detail::SwapQueue<Item> items_;
};

template <class TContext>
template <class F, class... A>
class PendingActionScheduler<TContext>::FunctionGroup final : public detail::PendingGroupBase {
 public:
  using Result = std::invoke_result_t<F&, TContext&, A&...>;
  using Source = detail::CompletionSource<Result>;
  struct Item {
    F function;
    std::tuple<A...> args;
    Source* source;
  };

  explicit FunctionGroup(PendingActionScheduler& owner) : owner_(owner) {}

  // With the queue lock held: a pooled completion source and the queued item.
  Source& Add(F function, std::tuple<A...> args) {
    Source* source;
    if (idle_.empty()) {
      all_.push_back(std::make_unique<Source>());
      source = all_.back().get();
    } else {
      source = idle_.back();
      idle_.pop_back();
    }
    source->state = Source::State::Queued;
    items_.Push(Item{std::move(function), std::move(args), source});
    return *source;
  }

  // With the queue lock held.
  void Recycle(Source& source) {
    source.Reset();
    idle_.push_back(&source);
  }

  void RunNext(std::unique_lock<std::mutex>& lock) override {
    Item item = Take();
    Source& source = *item.source;
    if (source.state == Source::State::Abandoned) {
      Recycle(source);
      return;
    }
    source.state = Source::State::Running;
    lock.unlock();
    std::exception_ptr error;
    decltype(source.result) result{};
    try {
      if constexpr (std::is_void_v<Result>) {
        std::apply([&](auto&... a) { std::invoke(item.function, owner_.context_, a...); },
                   item.args);
        result = true;
      } else {
        result.emplace(std::apply(
            [&](auto&... a) { return std::invoke(item.function, owner_.context_, a...); },
            item.args));
      }
    } catch (...) {
      error = std::current_exception();
      owner_.LogFailure(error);
    }
    lock.lock();
    if (source.state == Source::State::Abandoned) {
      Recycle(source);
      return;
    }
    source.result = std::move(result);
    source.error = error;
    source.state = Source::State::Completed;
    source.signal.notify_all();
  }

  bool FailNext(const std::exception_ptr& error) override {
    Item item = Take();
    Source& source = *item.source;
    if (source.state == Source::State::Abandoned) {
      Recycle(source);
    } else {
      source.error = error;
      source.state = Source::State::Completed;
      source.signal.notify_all();
    }
    return false;
  }

 private:
  Item Take() { return items_.Take(); }

  PendingActionScheduler& owner_;
  detail::SwapQueue<Item> items_;
  std::vector<std::unique_ptr<Source>> all_;
  std::vector<Source*> idle_;
};

template <class TContext>
template <class F, class... A>
void PendingActionScheduler<TContext>::Schedule(F&& operation, A&&... args) {
  if (IsOwnerOrUnbound()) {
    std::invoke(operation, context_, args...);
    return;
  }
  using Group = ActionGroup<std::decay_t<F>, std::decay_t<A>...>;
  std::unique_lock lock(queueLock_);
  // Re-checked under the lock: an unbind that drained the queue just now must
  // not leave this call queued for nobody.
  if (IsOwnerOrUnboundLocked()) {
    lock.unlock();
    std::invoke(operation, context_, args...);
    return;
  }
  Group& group = GroupFor<TContext, Group>(*this);
  group.Add(typename Group::Item{std::forward<F>(operation),
                                 std::tuple<std::decay_t<A>...>(std::forward<A>(args)...)});
  Enqueue(group);
}

template <class TContext>
template <class F, class... A>
std::invoke_result_t<F&, TContext&, std::decay_t<A>&...>
PendingActionScheduler<TContext>::RunSynchronously(F&& function, A&&... args) {
  return RunQueued(nullptr, std::forward<F>(function), std::forward<A>(args)...);
}

template <class TContext>
template <class F, class... A>
std::invoke_result_t<F&, TContext&, std::decay_t<A>&...>
PendingActionScheduler<TContext>::RunSynchronouslyWithin(const WaitLimit& limit, F&& function,
                                                         A&&... args) {
  return RunQueued(&limit, std::forward<F>(function), std::forward<A>(args)...);
}

template <class TContext>
template <class F, class... A>
auto PendingActionScheduler<TContext>::RunQueued(const WaitLimit* limit, F&& function,
                                                 A&&... args) {
  using Group = FunctionGroup<std::decay_t<F>, std::decay_t<A>...>;
  using Result = typename Group::Result;
  using State = typename Group::Source::State;
  if (IsOwnerOrUnbound()) return static_cast<Result>(std::invoke(function, context_, args...));
  std::unique_lock lock(queueLock_);
  if (IsOwnerOrUnboundLocked()) {
    lock.unlock();
    return static_cast<Result>(std::invoke(function, context_, args...));
  }
  Group& group = GroupFor<TContext, Group>(*this);
  auto& source = group.Add(std::forward<F>(function),
                           std::tuple<std::decay_t<A>...>(std::forward<A>(args)...));
  Enqueue(group);

  const auto done = [&] { return source.state == State::Completed; };
  if (limit == nullptr) {
    source.signal.wait(lock, done);
  } else {
    const auto now = std::chrono::steady_clock::now();
    const bool unbounded = limit->timeout >= std::chrono::steady_clock::time_point::max() - now;
    const bool completed =
        unbounded ? source.signal.wait(lock, limit->stop, done)
                  : source.signal.wait_until(lock, limit->stop, now + limit->timeout, done);
    if (!completed && source.state == State::Queued) {
      // Still queued, so it never runs: the owner recycles the source when it
      // reaches the item.
      source.state = State::Abandoned;
      throw SchedulerWaitAbandonedError(
          limit->stop.stop_requested() ? "Stopped while waiting for the scheduler's owner thread"
                                       : "Timed out waiting for the scheduler's owner thread");
    }
    // Once the owner has started the call, its result is the caller's: giving
    // up now would report a call as abandoned that still changes state, and
    // the call may read what the caller owns.
    if (!completed) source.signal.wait(lock, done);
  }
  if (source.error) {
    const std::exception_ptr error = source.error;
    group.Recycle(source);
    std::rethrow_exception(error);
  }
  if constexpr (std::is_void_v<Result>) {
    group.Recycle(source);
  } else {
    Result result = std::move(*source.result);
    group.Recycle(source);
    return result;
  }
}

}  // namespace multiplayer

#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace relay {

// Handle returned by RelayEvent::Add; Remove takes it back. 0 never names a handler.
using RelayEventToken = std::uint64_t;

// A list of callbacks that may be added and removed from any thread. The list is replaced
// whole on every change, so raising takes a snapshot without a lock held while handlers run
// and without allocating; handlers run in the order they were added.
template <class... Args>
class RelayEvent {
 public:
  using Handler = std::function<void(Args...)>;

  RelayEventToken Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*Snapshot());
    const RelayEventToken token = ++lastToken_;
    next->push_back({token, std::move(handler)});
    handlers_.store(std::shared_ptr<const List>(std::move(next)));
    return token;
  }

  // Removes the handler added under `token`; an unknown token changes nothing.
  void Remove(RelayEventToken token) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*Snapshot());
    std::erase_if(*next, [token](const Entry& e) { return e.token == token; });
    handlers_.store(std::shared_ptr<const List>(std::move(next)));
  }

  bool HasHandlers() const { return !Snapshot()->empty(); }

  // Calls every handler in order; an exception leaves the caller (the raiser decides).
  void Raise(Args... args) const {
    const auto list = Snapshot();
    for (const Entry& e : *list) e.handler(args...);
  }

 protected:
  struct Entry {
    RelayEventToken token;
    Handler handler;
  };
  using List = std::vector<Entry>;

  std::shared_ptr<const List> Snapshot() const { return handlers_.load(); }

 private:
  std::mutex mutex_;  // serialises writers; readers only load the pointer
  RelayEventToken lastToken_ = 0;
  std::atomic<std::shared_ptr<const List>> handlers_{std::make_shared<const List>()};
};

// A RelayEvent whose every handler takes part, whatever the others do: raising calls all of
// them in order and only then passes the first handler's error on to the raiser. For events
// where each subscriber must hear of the moment (a start that later handlers prepare for).
template <class... Args>
class RelayEventRaisingAll : public RelayEvent<Args...> {
 public:
  void Raise(Args... args) const {
    const auto list = this->Snapshot();
    std::exception_ptr first;
    for (const auto& e : *list) {
      try {
        e.handler(args...);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
};

}  // namespace relay

#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace web::account {

// Calls of one kind in flight, at most `perSource` for each source (see
// GetSourceKey). A source holds an entry only while it has a call in flight,
// so the table is no larger than the calls the server runs at once.
class SourceSlots {
 public:
  explicit SourceSlots(std::size_t perSource) : perSource_(perSource) {}

  // A slot of `source`, released when it goes; empty when the source has
  // all of its slots in use.
  class Slot {
   public:
    Slot() = default;
    Slot(SourceSlots* owner, std::string source) : owner_(owner), source_(std::move(source)) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_), source_(std::move(other.source_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Release(source_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    SourceSlots* owner_ = nullptr;
    std::string source_;
  };

  Slot TryTake(const std::string& source);

 private:
  void Release(const std::string& source);

  const std::size_t perSource_;
  std::mutex mutex_;  // guards inFlight_
  std::map<std::string, std::size_t, std::less<>> inFlight_;
};

}  // namespace web::account

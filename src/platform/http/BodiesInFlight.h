#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::http {

// Counts the request bodies being read at one time per owner (a source
// address, a signed-in user, a ticket's subject), so that no one owner holds
// the server's connections and memory for bodies with slow ones. The table
// holds only owners with a body in flight, so it is bounded by the
// connections.
class BodiesInFlight {
 public:
  // An owner's key (its kind in the text: "ip:...", "user:...") and how many
  // bodies it may have in flight.
  struct Owner {
    std::string key;
    std::size_t max = 0;
  };

  // Held while one body is read; gives its places back when dropped.
  class Slot {
   public:
    Slot(std::shared_ptr<BodiesInFlight> owner, std::vector<std::string> keys)
        : owner_(std::move(owner)), keys_(std::move(keys)) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<BodiesInFlight> owner_;
    std::vector<std::string> keys_;
  };

  // One place for each owner (empty keys are skipped), all or none: null
  // when any of them already has its maximum.
  static std::unique_ptr<Slot> TryAcquire(const std::shared_ptr<BodiesInFlight>& limits,
                                          const std::vector<Owner>& owners);

  std::size_t InFlight(const std::string& key) const;

 private:
  void Release(const std::vector<std::string>& keys);

  mutable std::mutex mutex_;  // guards counts_
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace platform::http

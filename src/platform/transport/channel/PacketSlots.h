#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {

// A window's worth of pooled packets, one a slot, whose table is allocated with the first one
// stored and kept until Clear(): most channels never hold a large packet in flight, nor one
// received ahead of its turn, and then cost a pointer instead of a window of them.
class PacketSlots {
 public:
  bool Has(std::size_t slot) const { return table_ && (*table_)[slot]; }
  const PacketBuffer& At(std::size_t slot) const { return *(*table_)[slot]; }
  void Put(std::size_t slot, PacketPtr packet) {
    if (!table_) table_ = std::make_unique<Table>();
    (*table_)[slot] = std::move(packet);
  }
  // The slot's packet (none if empty); the slot is empty after.
  PacketPtr Take(std::size_t slot) { return table_ ? std::move((*table_)[slot]) : PacketPtr{}; }
  // Every packet back to `pool`, and the table freed.
  void Clear(PacketPool& pool) {
    if (!table_) return;
    for (auto& packet : *table_) pool.Release(std::move(packet));
    table_.reset();
  }

 private:
  using Table = std::array<PacketPtr, kWindowSize>;
  std::unique_ptr<Table> table_;
};

}  // namespace platform::transport

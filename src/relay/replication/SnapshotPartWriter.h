#pragma once

#include <cstddef>
#include <vector>

#include "multiplayer/JobRegistry.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/io/ByteWriter.h"

namespace relay {

// Writes the parts of a snapshot or mass creation that leaves in parts: each a complete 249
// (or 248) message of up to a given number of the stream's entities from its place on (those
// deleted meanwhile left out), written from the world as it is then, and led by the scope
// entity for an area's snapshot. Recipients of one stream at the same place share the part
// written last, until Forget (the world may have changed).
class SnapshotPartWriter {
 public:
  struct Stream {
    // Ordered by handle; the part starts at `next`.
    const std::vector<platform::ecs::Entity>* entities = nullptr;
    std::size_t next = 0;
    platform::ecs::Entity scope;
    bool leadWithScope = false;
    bool created = false;
  };

  // Writes the part and returns the place after its last entity.
  std::size_t Write(const Stream& stream, std::size_t maxEntities,
                    platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobs);
  const platform::io::ByteWriter& Part() const { return writer_; }
  // The part written last has no entity and no scope entity.
  bool Empty() const { return empty_; }
  void Forget() { last_ = {}; }

 private:
  struct Key {
    const std::vector<platform::ecs::Entity>* entities = nullptr;
    std::size_t next = 0;
    std::size_t maxEntities = 0;
    std::size_t end = 0;
    platform::ecs::Entity scope;
    bool created = false;
  } last_;
  platform::io::ByteWriter writer_;
  std::vector<platform::ecs::Entity> entities_;
  bool empty_ = false;
};

}  // namespace relay

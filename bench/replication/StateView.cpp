/*
 * Replays replication messages into a map from network id to transform and compares that map with
 * an expected one. OnMessage lends the map to an Applier, whose callbacks the wire walker drives,
 * and Differing reads it under the same mutex. Only component 3 is stored; the other known
 * components are read just to move the reader past their bytes.
 */
#include "StateView.h"

#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"
#include "support/wire/ReplicationWire.h"

namespace bench {

// Applies one message's records to the view's entities, under the view's lock.
class StateView::Applier final : public relay_test::ReplicationWireReader {
 public:
  explicit Applier(std::map<multiplayer::NetworkId, Viewed>& entities) : entities_(entities) {}

  void OnMetadata(const multiplayer::MetadataComponent& record) override {
    // A repeated record keeps the transform already held; a new entity starts at all zeros.
    entities_.try_emplace(record.Id());
  }
  void OnDeleted(multiplayer::NetworkId id) override { entities_.erase(id); }
  // A value of an entity the view does not have is read and dropped.
  bool ReadValue(multiplayer::NetworkedComponentId component, multiplayer::NetworkId id,
                 relay_test::ValueForm form, platform::io::ByteReader& r) override {
    // Only the non-snapshot form starts with a mask byte; 0xFF makes every field below count as
    // present.
    const std::uint8_t mask = form == relay_test::ValueForm::Snapshot ? 0xFF : r.ReadU8();
    auto it = entities_.find(id);
    Transform* transform = it == entities_.end() ? nullptr : &it->second.transform;
    switch (component.Value()) {
      case 0:
        if (mask & 1) r.Skip(2);
        return true;
      case 1:
        if (mask & 1) r.Skip(2);
        if (mask & 2) r.Skip(2);
        return true;
      case 2:
        if (mask & 1) r.Skip(4);
        return true;
      case 3: {
        // Starting from the held value keeps fields the mask omits: mask 2 replaces t[3] alone. An
        // unknown entity fills a scratch copy, so the same bytes are consumed.
        Transform t = transform ? *transform : Transform{};
        if (mask & 1) t[0] = r.ReadF32(), t[1] = r.ReadF32(), t[2] = r.ReadF32();
        if (mask & 2) t[3] = r.ReadF32();
        if (transform) *transform = t;
        return true;
      }
      case 4:
        if (mask & 1) (void)r.ReadString();
        return true;
      default:
        return false;
    }
  }

 private:
  std::map<multiplayer::NetworkId, Viewed>& entities_;
};

void StateView::OnMessage(std::span<const std::uint8_t> m) {
  std::lock_guard lock(mutex_);
  Applier applier(entities_);
  // What the view cannot read leaves it as it was from there on.
  (void)relay_test::WalkReplicationMessage(m, applier);
}

std::size_t StateView::Differing(
    const std::map<multiplayer::NetworkId, Transform>& expected) const {
  std::lock_guard lock(mutex_);
  std::size_t differing = 0;
  for (const auto& [id, transform] : expected) {
    auto it = entities_.find(id);
    // Floats must match exactly. Entities held but not expected are not counted.
    if (it == entities_.end() || it->second.transform != transform) ++differing;
  }
  return differing;
}

}  // namespace bench

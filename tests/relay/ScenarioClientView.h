#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"
#include "support/wire/ReplicationWire.h"

// The world a scenario client ends with, applied from what it received as a client written
// from the wire layouts applies it: entity-created and snapshot messages make the entities
// they name and set their values, a delta record changes a known entity and is skipped for an
// unknown one, a delete forgets it. It knows the scenarios' components: the scope components
// (0, 1), hit points (2), transform (3) and note (4).
namespace relay_test {

struct ViewedEntity {
  std::int32_t hp = 0;
  float x = 0, y = 0, z = 0, yaw = 0;
  std::string note;
  friend bool operator==(const ViewedEntity&, const ViewedEntity&) = default;
};

class ScenarioClientView {
 public:
  // Applies the messages the client received since the last call.
  void Catch(const ScenarioClient& client) {
    const auto all = client.All();
    for (; applied_ < all.size(); ++applied_) Apply(all[applied_].bytes);
  }
  std::size_t Applied() const { return applied_; }
  const std::map<multiplayer::NetworkId, ViewedEntity>& Entities() const { return entities_; }
  std::optional<ViewedEntity> Find(multiplayer::NetworkId id) const {
    auto it = entities_.find(id);
    if (it == entities_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Applies one message's records to the view's entities.
  class Applier final : public ReplicationWireReader {
   public:
    explicit Applier(std::map<multiplayer::NetworkId, ViewedEntity>& entities)
        : entities_(entities) {}

    void OnMetadata(const multiplayer::MetadataComponent& record) override {
      entities_.try_emplace(record.Id());
    }
    void OnDeleted(multiplayer::NetworkId id) override { entities_.erase(id); }
    // A value of an entity the view does not have is read into a scratch entity and dropped.
    bool ReadValue(multiplayer::NetworkedComponentId component, multiplayer::NetworkId id,
                   ValueForm form, platform::io::ByteReader& r) override {
      const std::uint8_t mask = form == ValueForm::Snapshot ? 0xFF : r.ReadU8();
      ViewedEntity scratch;
      auto it = entities_.find(id);
      ViewedEntity& e = it == entities_.end() ? scratch : it->second;
      switch (component.Value()) {
        case 0:
          if (mask & 1) (void)multiplayer::PlayerId::Read(r);
          return true;
        case 1:
          if (mask & 1) (void)multiplayer::AreaId::Read(r);
          if (mask & 2) (void)multiplayer::PlayerId::Read(r);
          return true;
        case 2:
          if (mask & 1) e.hp = r.ReadI32();
          return true;
        case 3:
          if (mask & 1) e.x = r.ReadF32(), e.y = r.ReadF32(), e.z = r.ReadF32();
          if (mask & 2) e.yaw = r.ReadF32();
          return true;
        case 4:
          if (mask & 1) e.note = r.ReadString();
          return true;
        default:
          return false;
      }
    }

   private:
    std::map<multiplayer::NetworkId, ViewedEntity>& entities_;
  };

  // The server sends only what the scenarios' registrations describe: a message the view cannot
  // read through is a fault, and fails the test rather than leaving a view that quietly differs.
  void Apply(const std::vector<std::uint8_t>& bytes) {
    Applier applier(entities_);
    const auto result = WalkReplicationMessage(bytes, applier);
    if (result == WalkResult::UnknownComponent || result == WalkResult::Malformed) {
      throw std::runtime_error("message " + std::to_string(applied_) + " (code " +
                               std::to_string(bytes[0]) + ", " + std::to_string(bytes.size()) +
                               " bytes): " + ToString(result));
    }
  }

  std::size_t applied_ = 0;
  std::map<multiplayer::NetworkId, ViewedEntity> entities_;
};

}  // namespace relay_test

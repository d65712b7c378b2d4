#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"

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
  void Apply(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    platform::io::ByteReader r(bytes);
    const std::uint8_t code = r.ReadU8();
    if (code == 248 || code == 249) {
      (void)multiplayer::NetworkId::Read(r);
      const std::int32_t count = r.ReadI32();
      for (std::int32_t i = 0; i < count; ++i) {
        entities_.try_emplace(multiplayer::MetadataComponent::Read(r).Id());
      }
      while (r.Remaining() > 0) {
        const std::uint8_t component = r.ReadU8();
        const std::int32_t records = r.ReadI32();
        for (std::int32_t i = 0; i < records; ++i) {
          const auto id = multiplayer::NetworkId::Read(r);
          ViewedEntity scratch;
          auto it = entities_.find(id);
          ReadValue(component, r, it == entities_.end() ? scratch : it->second, 0xFF);
        }
      }
    } else if (code == 250) {
      const std::uint8_t component = r.ReadU8();
      while (r.Remaining() >= multiplayer::NetworkId::kWireSize) {
        const auto id = multiplayer::NetworkId::Read(r);
        const std::uint8_t mask = r.ReadU8();
        ViewedEntity scratch;
        auto it = entities_.find(id);
        ReadValue(component, r, it == entities_.end() ? scratch : it->second, mask);
      }
    } else if (code == 247) {
      entities_.erase(multiplayer::NetworkId::Read(r));
    }
  }

  // One component's value in its snapshot form (`mask` all set) or its delta form after the
  // mask.
  static void ReadValue(std::uint8_t component, platform::io::ByteReader& r, ViewedEntity& e,
                        std::uint8_t mask) {
    switch (component) {
      case 0:
        if (mask & 1) (void)multiplayer::PlayerId::Read(r);
        break;
      case 1:
        if (mask & 1) (void)multiplayer::AreaId::Read(r);
        if (mask & 2) (void)multiplayer::PlayerId::Read(r);
        break;
      case 2:
        if (mask & 1) e.hp = r.ReadI32();
        break;
      case 3:
        if (mask & 1) e.x = r.ReadF32(), e.y = r.ReadF32(), e.z = r.ReadF32();
        if (mask & 2) e.yaw = r.ReadF32();
        break;
      case 4:
        if (mask & 1) e.note = r.ReadString();
        break;
      default:
        throw std::runtime_error("unknown component " + std::to_string(component));
    }
  }

  std::size_t applied_ = 0;
  std::map<multiplayer::NetworkId, ViewedEntity> entities_;
};

}  // namespace relay_test

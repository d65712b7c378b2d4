#include "StateView.h"

#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"

namespace bench {

namespace {
// One component's value in its snapshot form (`mask` all set) or its delta form after the mask;
// false for a component the load does not have.
bool ReadValue(std::uint8_t component, platform::io::ByteReader& r, Transform* transform,
               std::uint8_t mask) {
  switch (component) {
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
}  // namespace

void StateView::OnMessage(std::span<const std::uint8_t> m) {
  if (m.empty()) return;
  std::lock_guard lock(mutex_);
  const auto find = [&](multiplayer::NetworkId id) -> Transform* {
    auto it = entities_.find(id);
    return it == entities_.end() ? nullptr : &it->second.transform;
  };
  try {
    platform::io::ByteReader r(m.subspan(1));
    if (m[0] == 248 || m[0] == 249) {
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
          if (!ReadValue(component, r, find(id), 0xFF)) return;
        }
      }
    } else if (m[0] == 250) {
      const std::uint8_t component = r.ReadU8();
      while (r.Remaining() >= multiplayer::NetworkId::kWireSize) {
        const auto id = multiplayer::NetworkId::Read(r);
        const std::uint8_t mask = r.ReadU8();
        if (!ReadValue(component, r, find(id), mask)) return;
      }
    } else if (m[0] == 247) {
      entities_.erase(multiplayer::NetworkId::Read(r));
    }
  } catch (const platform::io::ReadError&) {
    // What the view cannot read leaves it as it was from there on.
  }
}

std::size_t StateView::Differing(
    const std::map<multiplayer::NetworkId, Transform>& expected) const {
  std::lock_guard lock(mutex_);
  std::size_t differing = 0;
  for (const auto& [id, transform] : expected) {
    auto it = entities_.find(id);
    if (it == entities_.end() || it->second.transform != transform) ++differing;
  }
  return differing;
}

}  // namespace bench

/*
 * Wraps the raw numbers that peers exchange in distinct types, so that one kind of number cannot
 * be passed for another without an explicit conversion. Each type brings its own byte form,
 * ordering, hash and text. The single-number types hold one integer and compare by it, while the
 * network id joins a creator and a sequence in a packed layout and hands out copies of both. The
 * hash specialisations at the end let the types serve as keys in unordered containers.
 */
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Number of an entity archetype, handed out from 0 in registration order.
class ArchetypeId {
 public:
  static constexpr std::size_t kWireSize = 1;

  // A default-made id equals archetype 0, which is a real number, so it cannot stand for "none".
  constexpr ArchetypeId() = default;
  constexpr explicit ArchetypeId(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t Value() const { return value_; }
  std::int32_t Hash() const { return value_; }
  std::string ToString() const;

  void Write(platform::io::ByteWriter& writer) const { writer.WriteU8(value_); }
  static ArchetypeId Read(platform::io::ByteReader& reader) { return ArchetypeId(reader.ReadU8()); }

  // The defaulted operator also supplies equality, both on the number alone.
  friend constexpr auto operator<=>(const ArchetypeId&, const ArchetypeId&) = default;

 private:
  std::uint8_t value_ = 0;
};

// Number of an area, chosen by the clients; 0 never names an area.
class AreaId {
 public:
  // The field codec skips an unread id by this many bytes, so it must equal what Write emits.
  static constexpr std::size_t kWireSize = 2;
  // Only declared here, because the class is still incomplete inside its own body; the definition
  // follows it.
  static const AreaId Invalid;

  // Default-made ids equal Invalid.
  constexpr AreaId() = default;
  constexpr explicit AreaId(std::uint16_t value) : value_(value) {}

  constexpr std::uint16_t Value() const { return value_; }
  constexpr bool IsValid() const { return value_ != 0; }
  std::int32_t Hash() const { return value_; }
  std::string ToString() const;

  void Write(platform::io::ByteWriter& writer) const { writer.WriteU16(value_); }
  static AreaId Read(platform::io::ByteReader& reader) { return AreaId(reader.ReadU16()); }

  friend constexpr auto operator<=>(const AreaId&, const AreaId&) = default;

 private:
  std::uint16_t value_ = 0;
};
// Being inline, the constant may be defined in a header that many sources include.
inline constexpr AreaId AreaId::Invalid{0};

// Number of a connected player; 0 is the server itself.
class PlayerId {
 public:
  static constexpr std::size_t kWireSize = 2;
  static const PlayerId Server;

  // A default-made id equals Server, so a forgotten assignment reads as the server and not as an
  // error.
  constexpr PlayerId() = default;
  constexpr explicit PlayerId(std::uint16_t value) : value_(value) {}

  constexpr std::uint16_t Value() const { return value_; }
  constexpr bool IsServer() const { return value_ == 0; }
  std::int32_t Hash() const { return value_; }
  std::string ToString() const;

  void Write(platform::io::ByteWriter& writer) const { writer.WriteU16(value_); }
  static PlayerId Read(platform::io::ByteReader& reader) { return PlayerId(reader.ReadU16()); }

  friend constexpr auto operator<=>(const PlayerId&, const PlayerId&) = default;

 private:
  std::uint16_t value_ = 0;
};
inline constexpr PlayerId PlayerId::Server{0};

// Identity of a networked entity on every peer: its creator and that creator's
// running number. Laid out as the packed 6-byte wire form (creator, sequence).
#pragma pack(push, 1)
class NetworkId {
 public:
  static constexpr std::size_t kWireSize = 6;

  constexpr NetworkId() = default;
  // Unpacks the creator to its plain number, since the packed layout stores integers only.
  constexpr NetworkId(PlayerId creator, std::int32_t sequence)
      : creator_(creator.Value()), sequence_(sequence) {}

  constexpr PlayerId Creator() const { return PlayerId(creator_); }
  constexpr std::int32_t Sequence() const { return sequence_; }
  std::int32_t Hash() const;
  std::string ToString() const;

  void Write(platform::io::ByteWriter& writer) const;
  static NetworkId Read(platform::io::ByteReader& reader);

  // Works on the copies the accessors return, so no reference to a packed member is formed.
  friend constexpr bool operator==(const NetworkId& a, const NetworkId& b) {
    return a.Creator().Value() == b.Creator().Value() && a.Sequence() == b.Sequence();
  }
  friend constexpr std::strong_ordering operator<=>(const NetworkId& a, const NetworkId& b) {
    // The creator decides first and the sequence only breaks ties: (1, 9) sorts before (2, 3).
    if (auto c = a.Creator().Value() <=> b.Creator().Value(); c != 0) return c;
    return a.Sequence() <=> b.Sequence();
  }

 private:
  // Plain integers: members of a packed type must never be bound to references.
  std::uint16_t creator_ = 0;
  // Sits at offset 2 through the packing; natural alignment would move it to offset 4 and grow the
  // class to 8 bytes.
  std::int32_t sequence_ = 0;
};
#pragma pack(pop)
static_assert(sizeof(NetworkId) == NetworkId::kWireSize, "NetworkId must stay packed");

// Number of a networked component type, handed out from 0 in registration order.
class NetworkedComponentId {
 public:
  static constexpr std::size_t kWireSize = 1;

  // As with archetypes, the default value 0 is a number that a real component type can have.
  constexpr NetworkedComponentId() = default;
  constexpr explicit NetworkedComponentId(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t Value() const { return value_; }
  std::int32_t Hash() const { return value_; }
  std::string ToString() const;

  void Write(platform::io::ByteWriter& writer) const { writer.WriteU8(value_); }
  static NetworkedComponentId Read(platform::io::ByteReader& reader) {
    return NetworkedComponentId(reader.ReadU8());
  }

  friend constexpr auto operator<=>(const NetworkedComponentId&,
                                    const NetworkedComponentId&) = default;

 private:
  std::uint8_t value_ = 0;
};

}  // namespace multiplayer

template <>
struct std::hash<multiplayer::ArchetypeId> {
  std::size_t operator()(multiplayer::ArchetypeId id) const noexcept { return id.Value(); }
};
template <>
struct std::hash<multiplayer::AreaId> {
  std::size_t operator()(multiplayer::AreaId id) const noexcept { return id.Value(); }
};
template <>
struct std::hash<multiplayer::PlayerId> {
  std::size_t operator()(multiplayer::PlayerId id) const noexcept { return id.Value(); }
};
template <>
struct std::hash<multiplayer::NetworkId> {
  std::size_t operator()(const multiplayer::NetworkId& id) const noexcept {
    // Going through 32 unsigned bits keeps a negative hash from being sign-extended: -1 becomes
    // 4294967295.
    return static_cast<std::uint32_t>(id.Hash());
  }
};
template <>
struct std::hash<multiplayer::NetworkedComponentId> {
  std::size_t operator()(multiplayer::NetworkedComponentId id) const noexcept { return id.Value(); }
};

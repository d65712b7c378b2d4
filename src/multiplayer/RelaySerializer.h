#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "multiplayer/IRelaySerializer.h"
#include "multiplayer/RelayValue.h"

namespace multiplayer {

// The type-coded serializer. Codes are handed out from 255 downwards in
// registration order, so every peer built from the same registrations agrees
// on them. The tables are filled by the registrations in the constructor and
// only read afterwards: any number of threads may use it at once.
class RelaySerializer final : public IRelaySerializer {
 public:
  using SerializeMethod = std::function<void(platform::io::ByteWriter&, const RelayValue&)>;
  using DeserializeMethod = std::function<RelayValue(platform::io::ByteReader&)>;

  // The u16 length counts the type code and the payload.
  static constexpr std::size_t kMaxValueLength = 65535;
  // Codes 255 down to 0.
  static constexpr std::size_t kMaxTypes = 256;
  // Maps inside maps on read; deeper input is refused rather than recursed
  // into, so hostile nesting cannot exhaust the stack.
  static constexpr int kMaxMapNesting = 32;

  RelaySerializer() = default;
  explicit RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations);
  RelaySerializer(const RelaySerializer&) = delete;
  RelaySerializer& operator=(const RelaySerializer&) = delete;

  // Throws std::invalid_argument "Type <name> is already registered" (tables
  // unchanged), or std::length_error once all 256 codes are given.
  std::uint8_t RegisterType(std::type_index type, std::string typeName, SerializeMethod write,
                            DeserializeMethod read);

  template <class T, class W, class R>
  std::uint8_t RegisterType(W write, R read) {
    return RegisterType(
        typeid(T), TypeNameOf(typeid(T)),
        [write](platform::io::ByteWriter& w, const RelayValue& v) { write(w, v.Get<T>()); },
        [read](platform::io::ByteReader& r) { return RelayValue(read(r)); });
  }

  // Throws std::invalid_argument "Type <name> is not registered" for a value
  // of an unknown type and std::length_error for a value longer than its
  // 16-bit length can hold; in both cases the writer is left as it was.
  void SerializeObject(platform::io::ByteWriter& writer, const RelayValue& value) const override;
  // Throws std::invalid_argument "Type code <n> is not registered" for an
  // unknown code, platform::io::ReadError for short or malformed input.
  RelayValue DeserializeObject(platform::io::ByteReader& reader) const override;

  std::optional<std::uint8_t> CodeOf(std::type_index type) const;

  // Held by a map's reader while it reads its entries: throws
  // platform::io::ReadError beyond kMaxMapNesting maps on this thread.
  class MapNestingGuard {
   public:
    MapNestingGuard();
    ~MapNestingGuard();
    MapNestingGuard(const MapNestingGuard&) = delete;
    MapNestingGuard& operator=(const MapNestingGuard&) = delete;
  };
  std::size_t TypeCount() const { return byType_.size(); }

 private:
  struct Entry {
    std::type_index type = typeid(void);
    SerializeMethod write;
    DeserializeMethod read;
    std::uint8_t code = 0;
  };

  std::unordered_map<std::type_index, Entry> byType_;
  std::array<const Entry*, kMaxTypes> byCode_{};
  std::uint8_t nextTypeCode_ = 255;
};

}  // namespace multiplayer

/*
 * Turns a RelayValue into a length, a type code and a payload, and back again. Registration fills
 * two tables over the same entries: SerializeObject looks up by C++ type, DeserializeObject by
 * code byte. The payload is left to the registered functions, and a per-thread depth count bounds
 * how far map readers may nest.
 */
#include "multiplayer/RelaySerializer.h"

#include <stdexcept>
#include <string>

namespace multiplayer {
namespace {

// Depth of maps being read on this thread, across nested DeserializeObject
// calls made by the map's own reader.
thread_local int tMapReadDepth = 0;

}  // namespace

RelaySerializer::RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations) {
  for (IRelaySerializerRegistration* registration : registrations) registration->Register(*this);
}

std::uint8_t RelaySerializer::RegisterType(std::type_index type, std::string typeName,
                                           SerializeMethod write, DeserializeMethod read) {
  if (byType_.contains(type)) {
    throw std::invalid_argument("Type " + typeName + " is already registered");
  }
  if (byType_.size() >= kMaxTypes) {
    throw std::length_error("Type " + typeName + " cannot be registered: all 256 codes are taken");
  }
  // The first type gets 255, the second 254 and the 256th gets 0; the counter then wraps to 255,
  // but the size check above stops it being used again.
  const std::uint8_t code = nextTypeCode_;
  nextTypeCode_ = static_cast<std::uint8_t>(code - 1);
  auto [it, added] = byType_.emplace(type, Entry{type, std::move(write), std::move(read), code});
  // Elements of an unordered_map keep their address when it rehashes, so this pointer stays valid
  // as more types are added.
  byCode_[code] = &it->second;
  return code;
}

std::optional<std::uint8_t> RelaySerializer::CodeOf(std::type_index type) const {
  const auto it = byType_.find(type);
  if (it == byType_.end()) return std::nullopt;
  return it->second.code;
}

void RelaySerializer::SerializeObject(platform::io::ByteWriter& writer,
                                      const RelayValue& value) const {
  // A real value counts at least its code byte, so length 0 can stand for null.
  if (value.IsNull()) {
    writer.WriteU16(0);
    return;
  }
  const auto it = byType_.find(value.Type());
  if (it == byType_.end()) {
    throw std::invalid_argument("Type " + value.DeclaredTypeName() + " is not registered");
  }
  const std::size_t start = writer.Length();
  try {
    writer.WriteU16(0);
    writer.WriteU8(it->second.code);
    it->second.write(writer, value);
  } catch (...) {
    writer.SetLength(start);
    throw;
  }
  const std::size_t end = writer.Length();
  // The length field does not count itself: a 4-byte payload with start 10 ends at 17, giving 5.
  const std::size_t length = end - start - 2;
  if (length > kMaxValueLength) {
    writer.SetLength(start);
    throw std::length_error("A relay value of type " + value.DeclaredTypeName() + " needs " +
                            std::to_string(length) + " bytes; its length holds at most 65535");
  }
  writer.PatchU16(start, static_cast<std::uint16_t>(length));
}

RelayValue RelaySerializer::DeserializeObject(platform::io::ByteReader& reader) const {
  if (reader.ReadU16() == 0) return RelayValue();
  const std::uint8_t code = reader.ReadU8();
  const Entry* entry = byCode_[code];
  if (entry == nullptr) {
    throw std::invalid_argument("Type code " + std::to_string(code) + " is not registered");
  }
  return entry->read(reader);
}

RelaySerializer::MapNestingGuard::MapNestingGuard() {
  // Test before incrementing: when a constructor throws, its destructor does not run, so the count
  // must still be untouched. 32 nested guards pass and the 33rd throws.
  if (tMapReadDepth >= kMaxMapNesting) {
    throw platform::io::ReadError("relay map nesting exceeds " + std::to_string(kMaxMapNesting) +
                                  " levels");
  }
  ++tMapReadDepth;
}

RelaySerializer::MapNestingGuard::~MapNestingGuard() { --tMapReadDepth; }

}  // namespace multiplayer

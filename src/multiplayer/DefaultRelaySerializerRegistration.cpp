/*
 * Teaches a RelaySerializer how to write and read the value types of relay messages, one pair of
 * functions per type. Scalars map to a single writer and reader call, while maps and arrays carry
 * a u16 element count in front. Maps call back into the serializer for their keys and values, so
 * they can hold other registered types, including further maps. Both functions of a pair must
 * agree on width and order, or the reads that follow start at the wrong byte.
 */
#include "multiplayer/DefaultRelaySerializerRegistration.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/RelayMap.h"
#include "multiplayer/RelaySerializer.h"
#include "multiplayer/Vector3.h"

namespace multiplayer {
namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;

// Guards the narrowing casts to u16 below: 65,536 elements would otherwise be written as a count
// of 0, followed by data the reader does not expect.
void CheckCount(std::size_t count, const char* what) {
  if (count > DefaultRelaySerializerRegistration::kMaxCount) {
    throw std::length_error(std::string(what) + " of " + std::to_string(count) +
                            " elements exceeds the 65535 its count can hold");
  }
}

}  // namespace

void DefaultRelaySerializerRegistration::Register(RelaySerializer& s) {
  // The map functions keep this pointer, so the serializer must stay at the same address for as
  // long as they can be called.
  RelaySerializer* self = &s;
  s.RegisterType<RelayMap>(
      [self](ByteWriter& w, const RelayMap& map) {
        CheckCount(map.Count(), "A map");
        w.WriteU16(static_cast<std::uint16_t>(map.Count()));
        for (const auto& [key, value] : map) {
          self->SerializeObject(w, key);
          self->SerializeObject(w, value);
        }
      },
      [self](ByteReader& r) {
        // Held until the function returns, so it spans the nested DeserializeObject calls and a
        // map inside this one is read while the guard is active.
        const RelaySerializer::MapNestingGuard nesting;
        const std::size_t count = r.ReadU16();
        RelayMap map;
        // Each entry takes at least four bytes (two null lengths), which
        // bounds what a short message can make us reserve.
        map.Reserve(std::min(count, r.Remaining() / 4));
        // Runs to the claimed count, not to the reserved size. A count of 65,535 with 40 bytes
        // left reserves only 10 entries.
        for (std::size_t i = 0; i < count; ++i) {
          // Key and value are read in separate statements because the evaluation order of function
          // arguments is unspecified, and the key comes first on the wire.
          RelayValue key = self->DeserializeObject(r);
          RelayValue value = self->DeserializeObject(r);
          map.Add(std::move(key), std::move(value));
        }
        return map;
      });
  s.RegisterType<PlayerId>([](ByteWriter& w, PlayerId v) { v.Write(w); },
                           [](ByteReader& r) { return PlayerId::Read(r); });
  s.RegisterType<std::uint8_t>([](ByteWriter& w, std::uint8_t v) { w.WriteU8(v); },
                               [](ByteReader& r) { return r.ReadU8(); });
  s.RegisterType<std::int16_t>([](ByteWriter& w, std::int16_t v) { w.WriteI16(v); },
                               [](ByteReader& r) { return r.ReadI16(); });
  s.RegisterType<std::uint16_t>([](ByteWriter& w, std::uint16_t v) { w.WriteU16(v); },
                                [](ByteReader& r) { return r.ReadU16(); });
  s.RegisterType<std::int32_t>([](ByteWriter& w, std::int32_t v) { w.WriteI32(v); },
                               [](ByteReader& r) { return r.ReadI32(); });
  s.RegisterType<std::int64_t>([](ByteWriter& w, std::int64_t v) { w.WriteI64(v); },
                               [](ByteReader& r) { return r.ReadI64(); });
  s.RegisterType<float>([](ByteWriter& w, float v) { w.WriteF32(v); },
                        [](ByteReader& r) { return r.ReadF32(); });
  s.RegisterType<double>([](ByteWriter& w, double v) { w.WriteF64(v); },
                         [](ByteReader& r) { return r.ReadF64(); });
  s.RegisterType<std::string>([](ByteWriter& w, const std::string& v) { w.WriteString(v); },
                              [](ByteReader& r) { return r.ReadString(); });
  s.RegisterType<bool>([](ByteWriter& w, bool v) { w.WriteBool(v); },
                       [](ByteReader& r) { return r.ReadBool(); });
  s.RegisterType<std::vector<std::uint8_t>>(
      [](ByteWriter& w, const std::vector<std::uint8_t>& v) {
        CheckCount(v.size(), "A byte array");
        w.WriteU16(static_cast<std::uint16_t>(v.size()));
        w.WriteBytes(v.data(), v.size());
      },
      [](ByteReader& r) {
        // The inner read takes the count first, then that many bytes are consumed. They are copied
        // into a vector, so the value does not depend on the message buffer.
        const auto bytes = r.ReadBytes(r.ReadU16());
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      });
  s.RegisterType<std::vector<std::int32_t>>(
      [](ByteWriter& w, const std::vector<std::int32_t>& v) {
        CheckCount(v.size(), "An integer array");
        w.WriteU16(static_cast<std::uint16_t>(v.size()));
        for (const std::int32_t x : v) w.WriteI32(x);
      },
      [](ByteReader& r) {
        const std::size_t count = r.ReadU16();
        // Checked before the reserve, so a false count cannot cause a large allocation. Three
        // elements need 12 bytes; with 10 left the read is refused.
        if (count * 4 > r.Remaining()) {
          throw platform::io::ReadError("integer array of " + std::to_string(count) +
                                        " elements is longer than the message");
        }
        std::vector<std::int32_t> v;
        v.reserve(count);
        for (std::size_t i = 0; i < count; ++i) v.push_back(r.ReadI32());
        return v;
      });
  s.RegisterType<Vector3>([](ByteWriter& w, const Vector3& v) { v.Write(w); },
                          [](ByteReader& r) { return Vector3::Read(r); });
}

}  // namespace multiplayer

#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "multiplayer/NetworkedComponent.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// One field of a game component: the member that stores it and its kind
// (wire encoding, change test, read rule).
template <auto Member, class Kind>
struct FieldDef {
  static constexpr auto kMember = Member;
  using KindType = Kind;
};

// The fields of a component in index order; an index is also the field's bit
// in both masks.
template <class... Defs>
struct FieldList {
  static constexpr int kCount = sizeof...(Defs);
  using Tuple = std::tuple<Defs...>;
};

// Field I of a component's layout; a class template so that the lookup waits
// until the component is complete.
template <class Component, int I>
struct LayoutField {
  using type = std::tuple_element_t<I, typename Component::Layout::Tuple>;
};

// The shape every game component shares. A component derives from it, names
// its members and lists them as `using Layout = FieldList<...>`; the setters,
// codecs and field descriptors are generated from that list, so components
// differ only in their field lists. Each field's named setter pair is declared
// with TALVOR_FIELD_SETTERS below.
template <class Derived, int FieldCount>
class GameComponentBase {
 public:
  static constexpr int kFieldCount = FieldCount;
  using Mask = multiplayer::MaskFor<FieldCount>;

  Mask dirtyMask = 0;
  Mask apiMask = 0;

  template <int I>
  using FieldAt = typename LayoutField<Derived, I>::type;
  template <int I>
  using KindAt = typename FieldAt<I>::KindType;
  template <int I>
  using ValueAt = typename KindAt<I>::Value;

  template <int I>
  const ValueAt<I>& Get() const {
    return Self().*FieldAt<I>::kMember;
  }

  // Stores `value` and marks bit I when the kind's change test reports a change.
  template <int I>
  void SetFromGame(ValueAt<I> value) {
    if (!KindAt<I>::Differs(Get<I>(), value)) return;
    Self().*FieldAt<I>::kMember = std::move(value);
    dirtyMask |= Bit(I);
  }

  // The same, also marking bit I of apiMask.
  template <int I>
  void SetFromApi(ValueAt<I> value) {
    if (!KindAt<I>::Differs(Get<I>(), value)) return;
    Self().*FieldAt<I>::kMember = std::move(value);
    dirtyMask |= Bit(I);
    apiMask |= Bit(I);
  }

  // The descriptor of field I; built once, read-only afterwards.
  template <int I>
  static const multiplayer::Field<Derived, ValueAt<I>>& FieldDescriptor() {
    static const multiplayer::Field<Derived, ValueAt<I>> descriptor{
        [](const Derived& c) -> ValueAt<I> { return c.*FieldAt<I>::kMember; },
        [](Derived& c, ValueAt<I> v) { c.template SetFromGame<I>(std::move(v)); },
        [](Derived& c, ValueAt<I> v) { c.template SetFromApi<I>(std::move(v)); },
        [](const Derived& c) { return (c.apiMask & Bit(I)) != 0; },
        I,
    };
    return descriptor;
  }

  // Snapshot form: every field in index order, no mask.
  void Serialize(platform::io::ByteWriter& writer) const {
    ForEachField([&]<int I>() { KindAt<I>::Write(writer, Get<I>()); });
  }

  void Deserialize(platform::io::ByteReader& reader) {
    ForEachField([&]<int I>() { Apply<I>(KindAt<I>::Read(reader), false); });
  }

  // Delta form: the dirty mask in its width, then every marked field.
  void WriteDelta(platform::io::ByteWriter& writer) const {
    WriteMask(writer, dirtyMask);
    ForEachField([&]<int I>() {
      if (dirtyMask & Bit(I)) KindAt<I>::Write(writer, Get<I>());
    });
  }

  // Bits above the last field are ignored.
  void ReadDelta(platform::io::ByteReader& reader) {
    const Mask mask = ReadMask(reader);
    ForEachField([&]<int I>() {
      if (mask & Bit(I)) Apply<I>(KindAt<I>::Read(reader), true);
    });
  }

  // Consumes exactly what ReadDelta would.
  static void SkipDelta(platform::io::ByteReader& reader) {
    const Mask mask = ReadMask(reader);
    ForEachField([&]<int I>() {
      if (mask & Bit(I)) KindAt<I>::Skip(reader);
    });
  }

  friend bool operator==(const GameComponentBase&, const GameComponentBase&) = default;

 protected:
  static constexpr Mask Bit(int index) { return multiplayer::FieldBit<Mask>(index); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  const Derived& Self() const { return static_cast<const Derived&>(*this); }

  template <class F>
  static void ForEachField(F&& f) {
    static_assert(Derived::Layout::kCount == FieldCount, "the layout lists every field once");
    [&]<int... Is>(std::integer_sequence<int, Is...>) { (f.template operator()<Is>(), ...); }
    (std::make_integer_sequence<int, FieldCount>{});
  }

  template <int I>
  void Apply(ValueAt<I> value, bool fromDelta) {
    constexpr fields::ReadRule rule = KindAt<I>::kRule;
    if constexpr (rule == fields::ReadRule::kThroughSetter) {
      SetFromGame<I>(std::move(value));
    } else if constexpr (rule == fields::ReadRule::kStoreAndMark) {
      Self().*FieldAt<I>::kMember = std::move(value);
      dirtyMask |= Bit(I);
    } else {
      if (fromDelta) {
        SetFromGame<I>(std::move(value));
      } else {
        Self().*FieldAt<I>::kMember = std::move(value);
      }
    }
  }

  static void WriteMask(platform::io::ByteWriter& writer, Mask mask) {
    if constexpr (sizeof(Mask) == 1) {
      writer.WriteU8(mask);
    } else if constexpr (sizeof(Mask) == 2) {
      writer.WriteU16(mask);
    } else {
      writer.WriteU32(mask);
    }
  }

  static Mask ReadMask(platform::io::ByteReader& reader) {
    if constexpr (sizeof(Mask) == 1) {
      return reader.ReadU8();
    } else if constexpr (sizeof(Mask) == 2) {
      return reader.ReadU16();
    } else {
      return reader.ReadU32();
    }
  }
};

}  // namespace talvor

// Inside a game component: `<Field>_SetFromGame` and `<Field>_SetFromApi`, the named setters of
// the field whose index is `k<Field>`, taking its value type (given after the name).
#define TALVOR_FIELD_SETTERS(Field, ...)                                                   \
  void Field##_SetFromGame(__VA_ARGS__ value) { SetFromGame<k##Field>(std::move(value)); } \
  void Field##_SetFromApi(__VA_ARGS__ value) { SetFromApi<k##Field>(std::move(value)); }

#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/size.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "multiplayer/FieldCodec.h"
#include "multiplayer/NetworkedComponent.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

namespace detail {
// Member I of a described component; a class template, so that the member
// list is read only once the component is complete.
template <class C, int I>
struct DescribedMember {
  using type =
      boost::mp11::mp_at_c<boost::describe::describe_members<C, boost::describe::mod_public>, I>;
};
}  // namespace detail

// The codec, setters and field descriptors of a networked component, made
// from its one description: the members it declares and one
// NETWORKED_FIELDS(...) line naming them in index order. A field's index is
// its place in that line, its kind (encoding, change test, read rule) follows
// from its type (field::KindFor), and the field count and the mask width
// follow from the line's length. Boost.Describe carries the member list.
//
//   struct TeamComponent : multiplayer::NetworkedFields<TeamComponent> {
//     std::int32_t teamId = 0;
//     NETWORKED_FIELDS(TeamComponent, (TeamId, teamId))
//   };
//
// gives TeamId_SetFromGame / TeamId_SetFromApi, TeamComponent::kTeamId (0),
// TeamComponent::Fields::TeamId, kFieldCount 1, an 8-bit Mask, the dirty and
// api masks, operator== and the five codec operations.
template <class Derived>
class NetworkedFields {
 public:
  template <int I>
  using MemberAt = typename detail::DescribedMember<Derived, I>::type;
  template <int I>
  using ValueAt = std::remove_cvref_t<decltype(std::declval<Derived&>().*MemberAt<I>::pointer)>;
  template <int I>
  using KindAt = field::KindOf<ValueAt<I>>;

  template <int I>
  const ValueAt<I>& Get() const {
    return Self().*MemberAt<I>::pointer;
  }

  // Stores `value` and marks bit I when the kind's change test reports a change.
  template <int I>
  void SetFromGame(ValueAt<I> value) {
    if (!KindAt<I>::Differs(Get<I>(), value)) return;
    Self().*MemberAt<I>::pointer = std::move(value);
    Self().dirtyMask |= Bit<I>();
  }

  // The same, also marking bit I of apiMask.
  template <int I>
  void SetFromApi(ValueAt<I> value) {
    if (!KindAt<I>::Differs(Get<I>(), value)) return;
    Self().*MemberAt<I>::pointer = std::move(value);
    Self().dirtyMask |= Bit<I>();
    Self().apiMask |= Bit<I>();
  }

  // The descriptor of field I; built once, read-only afterwards. (The value
  // type is given where the component is still being declared.)
  template <int I, class V = ValueAt<I>>
  static const Field<Derived, V>& FieldDescriptor() {
    static const Field<Derived, V> descriptor{
        [](const Derived& c) -> V { return c.*MemberAt<I>::pointer; },
        [](Derived& c, V v) { c.template SetFromGame<I>(std::move(v)); },
        [](Derived& c, V v) { c.template SetFromApi<I>(std::move(v)); },
        [](const Derived& c) { return (c.apiMask & Bit<I>()) != 0; },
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
    const auto mask = Self().dirtyMask;
    WriteMask(writer, mask);
    ForEachField([&]<int I>() {
      if (mask & Bit<I>()) KindAt<I>::Write(writer, Get<I>());
    });
  }

  // Bits above the last field are ignored.
  void ReadDelta(platform::io::ByteReader& reader) {
    const auto mask = ReadMask(reader);
    ForEachField([&]<int I>() {
      if (mask & Bit<I>()) Apply<I>(KindAt<I>::Read(reader), true);
    });
  }

  // Consumes exactly what ReadDelta would.
  static void SkipDelta(platform::io::ByteReader& reader) {
    const auto mask = ReadMask(reader);
    ForEachField([&]<int I>() {
      if (mask & Bit<I>()) KindAt<I>::Skip(reader);
    });
  }

  friend bool operator==(const NetworkedFields&, const NetworkedFields&) = default;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  const Derived& Self() const { return static_cast<const Derived&>(*this); }

  template <int I, class D = Derived>
  static constexpr typename D::Mask Bit() {
    return FieldBit<typename D::Mask>(I);
  }

  template <class F>
  static void ForEachField(F&& f) {
    constexpr int count = Derived::kFieldCount;
    static_assert(
        boost::mp11::mp_size<
            boost::describe::describe_members<Derived, boost::describe::mod_public>>::value ==
            count,
        "the field count is the length of the described member list");
    [&]<int... Is>(std::integer_sequence<int, Is...>) { (f.template operator()<Is>(), ...); }
    (std::make_integer_sequence<int, count>{});
  }

  template <int I>
  void Apply(ValueAt<I> value, bool fromDelta) {
    constexpr field::ReadRule rule = KindAt<I>::kRule;
    if constexpr (rule == field::ReadRule::kThroughSetter) {
      SetFromGame<I>(std::move(value));
    } else if constexpr (rule == field::ReadRule::kStoreAndMark) {
      Self().*MemberAt<I>::pointer = std::move(value);
      Self().dirtyMask |= Bit<I>();
    } else {
      if (fromDelta) {
        SetFromGame<I>(std::move(value));
      } else {
        Self().*MemberAt<I>::pointer = std::move(value);
      }
    }
  }

  template <class Mask>
  static void WriteMask(platform::io::ByteWriter& writer, Mask mask) {
    if constexpr (sizeof(Mask) == 1) {
      writer.WriteU8(mask);
    } else if constexpr (sizeof(Mask) == 2) {
      writer.WriteU16(mask);
    } else {
      writer.WriteU32(mask);
    }
  }

  template <class D = Derived>
  static typename D::Mask ReadMask(platform::io::ByteReader& reader) {
    if constexpr (sizeof(typename D::Mask) == 1) {
      return reader.ReadU8();
    } else if constexpr (sizeof(typename D::Mask) == 2) {
      return reader.ReadU16();
    } else {
      return reader.ReadU32();
    }
  }
};

}  // namespace multiplayer

// Inside a networked component, after its members: the fields in index order,
// each as (Name, member); Name gives the setters Name_SetFromGame and
// Name_SetFromApi, the index constant kName and the descriptor Fields::Name.
// Also declares kFieldCount, Mask, dirtyMask, apiMask and operator==, and
// describes the members to Boost.Describe. It is a macro because the setter
// and descriptor names are made from the field names, which C++ cannot do
// from a member list.
#define NETWORKED_FIELDS(Component, ...) \
  NETWORKED_FIELDS_SEQ_(Component, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))

#define NETWORKED_FIELDS_SEQ_(C, fields)                                                           \
 public:                                                                                           \
  BOOST_DESCRIBE_CLASS(                                                                            \
      C, (), (BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(NETWORKED_FIELDS_MEMBER_, C, fields))), (), \
      ())                                                                                          \
  static constexpr int kFieldCount = BOOST_PP_SEQ_SIZE(fields);                                    \
  using Mask = ::multiplayer::MaskFor<kFieldCount>;                                                \
  enum FieldIndex : int { BOOST_PP_SEQ_FOR_EACH_I(NETWORKED_FIELDS_INDEX_, C, fields) };           \
  BOOST_PP_SEQ_FOR_EACH_I(NETWORKED_FIELDS_SETTERS_, C, fields)                                    \
  struct Fields {                                                                                  \
    BOOST_PP_SEQ_FOR_EACH_I(NETWORKED_FIELDS_DESCRIPTOR_, C, fields)                               \
  };                                                                                               \
  friend bool operator==(const C&, const C&) = default;                                            \
  Mask dirtyMask = 0;                                                                              \
  Mask apiMask = 0

#define NETWORKED_FIELDS_NAME_(field) BOOST_PP_TUPLE_ELEM(2, 0, field)
#define NETWORKED_FIELDS_TYPE_(C, field) \
  std::remove_cvref_t<decltype(C::BOOST_PP_TUPLE_ELEM(2, 1, field))>
#define NETWORKED_FIELDS_MEMBER_(s, C, field) BOOST_PP_TUPLE_ELEM(2, 1, field)
#define NETWORKED_FIELDS_INDEX_(r, C, i, field) BOOST_PP_CAT(k, NETWORKED_FIELDS_NAME_(field)) = i,
#define NETWORKED_FIELDS_SETTERS_(r, C, i, field)                           \
  void BOOST_PP_CAT(NETWORKED_FIELDS_NAME_(field),                          \
                    _SetFromGame)(NETWORKED_FIELDS_TYPE_(C, field) value) { \
    SetFromGame<i>(std::move(value));                                       \
  }                                                                         \
  void BOOST_PP_CAT(NETWORKED_FIELDS_NAME_(field),                          \
                    _SetFromApi)(NETWORKED_FIELDS_TYPE_(C, field) value) {  \
    SetFromApi<i>(std::move(value));                                        \
  }
#define NETWORKED_FIELDS_DESCRIPTOR_(r, C, i, field)                             \
  static inline const ::multiplayer::Field<C, NETWORKED_FIELDS_TYPE_(C, field)>& \
      NETWORKED_FIELDS_NAME_(field) = C::FieldDescriptor<i, NETWORKED_FIELDS_TYPE_(C, field)>();

/*
 * Turns described types into JSON text and back by choosing a branch for each member's type at
 * compile time. Write drives a Writer through WriteValue, which recurses through WriteObject into
 * nested records. Read tokenizes the whole text first, then walks the tokens with ReadValue and
 * ReadObject. Both directions share the MemberNames table, whose index order is that of
 * MemberList, so a position in one stands for the same member in the other. A failed read unwinds
 * as a plain false while the TokenReader keeps the path and reason.
 */
#pragma once

// The generic reader and writer over Boost.Describe member lists: a record is
// described once (BOOST_DESCRIBE_STRUCT, BOOST_DESCRIBE_ENUM) and these
// templates read and write it. They are heavy to compile: instantiate them
// for a layer's records in one or two translation units and expose plain
// functions from there.

#include <boost/describe/bases.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/io/Guid.h"
#include "platform/json/DateTime.h"
#include "platform/json/Escape.h"
#include "platform/json/Naming.h"
#include "platform/json/ReadResult.h"
#include "platform/json/TokenReader.h"
#include "platform/json/Tokens.h"
#include "platform/json/Tristate.h"
#include "platform/json/Writer.h"

namespace platform::json {

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTristate : std::false_type {};
template <class T>
struct IsTristate<Tristate<T>> : std::true_type {};

template <class T>
inline constexpr bool kDescribedStruct = boost::describe::has_describe_members<T>::value;
template <class T>
inline constexpr bool kDescribedEnum = boost::describe::has_describe_enumerators<T>::value;

// Holds for a type with a static JsonNames member, a range of NameOverride entries that
// MemberNames consults before deriving a name.
template <class T>
concept HasJsonNames = requires {
  T::JsonNames;
};

// The members of T in writing order: its own, then those of each base.
template <class T>
struct MembersOf {
  // Recursing through MembersOf, not describe_members, brings in the bases of a base as well. Only
  // public members and public bases are listed, so anything else is neither read nor written.
  template <class B>
  using BaseMembers = typename MembersOf<typename B::type>::type;
  using Own = boost::describe::describe_members<T, boost::describe::mod_public>;
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
  using type = boost::mp11::mp_append<
      boost::mp11::mp_rename<Own, boost::mp11::mp_list>,
      boost::mp11::mp_apply<
          boost::mp11::mp_append,
          boost::mp11::mp_push_front<
              boost::mp11::mp_transform<BaseMembers,
                                        boost::mp11::mp_rename<Bases, boost::mp11::mp_list>>,
              boost::mp11::mp_list<>>>>;
};
template <class T>
using MemberList = typename MembersOf<T>::type;

// Names of T's members under both namings, computed and escaped once.
template <class T>
struct MemberNames {
  static constexpr std::size_t kCount = boost::mp11::mp_size<MemberList<T>>::value;
  // Both tables are indexed as [naming][member], so the Naming enumerators must convert to 0 and
  // 1. The plain form serves key matching and failure paths; the quoted form goes to the output as
  // it stands.
  std::array<std::string, kCount> json[2];
  std::array<std::string, kCount> quoted[2];

  MemberNames() {
    std::size_t i = 0;
    boost::mp11::mp_for_each<MemberList<T>>([&](auto d) {
      const std::string_view declared = decltype(d)::name;
      std::string_view fixed;
      // An override replaces the name under both namings. One with an empty JSON name counts as no
      // override, and if several name the same member, the last takes effect.
      if constexpr (HasJsonNames<T>) {
        for (const NameOverride& o : T::JsonNames) {
          if (o.member == declared) fixed = o.json;
        }
      }
      json[static_cast<int>(Naming::CamelCase)][i] =
          fixed.empty() ? ToCamelCase(declared) : std::string(fixed);
      json[static_cast<int>(Naming::Declared)][i] =
          fixed.empty() ? std::string(declared) : std::string(fixed);
      for (int n = 0; n < 2; ++n) {
        quoted[n][i].clear();
        AppendQuoted(quoted[n][i], json[n][i]);
      }
      ++i;
    });
  }

  // The table is built on first use for each T; initialization of a function-local static is
  // thread-safe.
  static const MemberNames& Get() {
    static const MemberNames names;
    return names;
  }
};

// Keeps declaration order, which matters when two enumerators share a value: WriteValue takes the
// first.
template <class E>
const std::vector<EnumName>& EnumNames() {
  static const std::vector<EnumName> names = [] {
    std::vector<EnumName> out;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
      out.push_back({decltype(d)::name, static_cast<std::int64_t>(decltype(d)::value)});
    });
    return out;
  }();
  return names;
}

// Declared ahead because WriteObject and WriteValue call each other.
template <class T>
void WriteValue(Writer& w, const T& v, Naming naming);

template <class T>
void WriteObject(Writer& w, const T& v, Naming naming) {
  const auto& names = MemberNames<T>::Get();
  w.StartObject();
  std::size_t i = 0;
  // The counter i must advance once per descriptor, since it alone ties a name in the table to the
  // member being written.
  boost::mp11::mp_for_each<MemberList<T>>([&](auto d) {
    w.QuotedName(names.quoted[static_cast<int>(naming)][i++]);
    WriteValue(w, v.*decltype(d)::pointer, naming);
  });
  w.EndObject();
}

template <class T>
void WriteValue(Writer& w, const T& v, Naming naming) {
  // bool has to come before the integer branches: it is an unsigned integral type and would
  // otherwise be written as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.UInt(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, platform::io::Guid>) {
    w.Guid(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    w.DateTime(v);
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    w.DateTimeOffset(v);
  } else if constexpr (kDescribedEnum<T>) {
    const auto value = static_cast<std::int64_t>(v);
    // With enumerators A = 1 and B = 1, a value of 1 is written as "A". A combination such as 5
    // from flags 1 and 4 has no single name unless one is declared, so it falls through to the
    // number.
    for (const EnumName& n : EnumNames<T>()) {
      if (n.value == value) {
        w.String(n.name);
        return;
      }
    }
    // A value without a member of its own has no name to write.
    w.Int(value);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v, naming);
    } else {
      w.Null();
    }
  } else if constexpr (IsTristate<T>::value) {
    if (v.HasValue()) {
      WriteValue(w, v.Value(), naming);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.StartArray();
    for (const auto& e : v) WriteValue(w, e, naming);
    w.EndArray();
  } else if constexpr (kDescribedStruct<T>) {
    WriteObject(w, v, naming);
  } else {
    // The condition depends on T, so it fires only when an unsupported type is instantiated.
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it or add a case");
  }
}

template <class T>
bool ReadValue(TokenReader& r, T& out, Naming naming);

// The member index whose JSON name matches `key` without regard to case, or
// kCount when none does.
template <class T>
std::size_t FindMember(std::string_view key, Naming naming) {
  // The first match in MemberList order is taken, so a type's own member is found before a base
  // member of the same name.
  const auto& names = MemberNames<T>::Get().json[static_cast<int>(naming)];
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsIgnoreCase(names[i], key)) return i;
  }
  return names.size();
}

template <class T>
bool ReadObject(TokenReader& r, T& out, Naming naming) {
  if (!r.PeekIs(TokenKind::ObjectBegin)) return r.Fail("expected an object");
  r.Next();
  const auto& names = MemberNames<T>::Get().json[static_cast<int>(naming)];
  while (r.PeekIs(TokenKind::Key)) {
    const std::size_t index = FindMember<T>(r.Text(r.Next()), naming);
    // An unknown key still has a value behind it; that must be skipped whole, or the loop would
    // see the value where it expects a key.
    if (index == names.size()) {
      r.SkipValue();
      continue;
    }
    r.PushMember(names[index]);
    bool ok = true;
    std::size_t i = 0;
    // Descriptors are types and index is known only at run time, so the list is walked and the
    // read happens at the one position that matches. With index 2, positions 0 and 1 just advance
    // i.
    boost::mp11::mp_for_each<MemberList<T>>([&](auto d) {
      if (i++ == index) ok = ReadValue(r, out.*decltype(d)::pointer, naming);
    });
    // The path segment stays pushed here: the failure has already been recorded and the reader is
    // not used further.
    if (!ok) return false;
    r.Pop();
  }
  if (!r.PeekIs(TokenKind::ObjectEnd)) return r.Fail("malformed object");
  r.Next();
  return true;
}

// How null is taken depends on the type: optional and Tristate store it, strings and vectors
// become empty, a record returns to its initial values, and the remaining types fail.
template <class T>
bool ReadValue(TokenReader& r, T& out, Naming naming) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.ReadBool(out);
  } else if constexpr (std::is_integral_v<T>) {
    return r.ReadInteger(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.ReadString(out);
  } else if constexpr (std::is_same_v<T, platform::io::Guid>) {
    return r.ReadGuid(out);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return r.ReadDateTime(out);
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    return r.ReadDateTimeOffset(out);
  } else if constexpr (kDescribedEnum<T>) {
    using U = std::underlying_type_t<T>;
    std::int64_t v = 0;
    // The bounds keep numeric input inside the underlying type, for example 0 to 255 for uint8_t.
    // ReadEnum works in int64, so for a 64-bit unsigned type the upper bound stops at int64's
    // maximum.
    const auto lo = static_cast<std::int64_t>(std::numeric_limits<U>::min());
    const auto hi = std::numeric_limits<U>::max() > std::numeric_limits<std::int64_t>::max()
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(std::numeric_limits<U>::max());
    if (!r.ReadEnum(EnumNames<T>(), lo, hi, v)) return false;
    out = static_cast<T>(static_cast<U>(v));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (r.TryReadNull()) {
      out.reset();
      return true;
    }
    // Read into a fresh value, so a repeated member replaces the earlier content and a failed read
    // leaves out as it was.
    typename T::value_type v{};
    if (!ReadValue(r, v, naming)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (IsTristate<T>::value) {
    if (r.TryReadNull()) {
      out = T::Null();
      return true;
    }
    std::remove_cvref_t<decltype(out.Value())> v{};
    if (!ReadValue(r, v, naming)) return false;
    out = T::Of(std::move(v));
    return true;
  } else if constexpr (IsVector<T>::value) {
    // Elements from the member's initial value or an earlier duplicate are dropped, not appended
    // to.
    out.clear();
    if (r.TryReadNull()) return true;
    if (!r.PeekIs(TokenKind::ArrayBegin)) return r.Fail("expected an array");
    r.Next();
    while (!r.PeekIs(TokenKind::ArrayEnd)) {
      // Peek gives a Null token past the end, which a string element would accept, so without this
      // check the loop would not stop once the tokens ran out.
      if (r.AtEnd()) return r.Fail("malformed array");
      // The size before the push is the index of the element about to be read: with two elements
      // stored, the path segment is [2].
      r.PushIndex(out.size());
      typename T::value_type e{};
      if (!ReadValue(r, e, naming)) return false;
      out.push_back(std::move(e));
      r.Pop();
    }
    r.Next();
    return true;
  } else if constexpr (kDescribedStruct<T>) {
    if (r.TryReadNull()) {
      out = T{};
      return true;
    }
    return ReadObject(r, out, naming);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it or add a case");
  }
}

}  // namespace detail

// Writes one value as a whole document.
template <class T>
std::string Write(const T& value, Naming naming, Layout layout = Layout::Compact) {
  Writer w(layout);
  detail::WriteValue(w, value, naming);
  return w.Take();
}

// Reads one document as a T. A leading UTF-8 byte-order mark is skipped. The
// JSON literal null gives an Ok result without a value. Members absent from
// the document keep T's initial values; unknown members are skipped; the last
// of duplicate members wins.
template <class T>
ReadResult<T> Read(std::string_view text, Naming naming) {
  ReadResult<T> result;
  TokenDocument doc;
  std::string error;
  // A syntax error belongs to no member, so its path is the document itself. Any byte position in
  // the message counts from after the byte-order mark.
  if (!Tokenize(StripUtf8Bom(text), doc, error)) {
    result.failure = ReadFailure{"$", std::move(error)};
    return result;
  }
  TokenReader r(doc);
  // Tested before T is considered, so a vector, which would read null as empty, also gives no
  // value at the top level.
  if (r.TryReadNull()) return result;
  T value{};
  // Nothing has to check for leftover tokens afterwards, since Tokenize accepts exactly one value.
  if (!detail::ReadValue(r, value, naming)) {
    result.failure = r.TakeFailure();
    return result;
  }
  result.value = std::move(value);
  return result;
}

}  // namespace platform::json

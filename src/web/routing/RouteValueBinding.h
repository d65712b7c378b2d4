#pragma once

// Binds a route's described record of route and query values
// (web/contract/RouteRecords.h) member by member, in declared order, by the
// route-or-query rules of RequestCall. Included by the route table and its
// tests only.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/io/Guid.h"
#include "web/contract/Contract.h"
#include "web/contract/RouteRecords.h"
#include "web/routing/RequestCall.h"

namespace web::routing {

// The type text a required route value is named with in the binder's events;
// empty for a type that cannot be one.
template <class T>
inline constexpr std::string_view kRouteValueTypeText{};
template <>
inline constexpr std::string_view kRouteValueTypeText<platform::io::Guid> = "Guid";
template <>
inline constexpr std::string_view kRouteValueTypeText<std::string> = "string";
template <>
inline constexpr std::string_view kRouteValueTypeText<web::contract::SaveEndpoints::FileType> =
    "SaveEndpoints.FileType";

namespace detail {

template <class T>
inline constexpr bool kQueryValueType =
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::optional<std::int32_t>> ||
    std::is_same_v<T, bool> || std::is_same_v<T, std::optional<std::string>> || std::is_enum_v<T>;

template <class Record>
using Members = boost::describe::describe_members<Record, boost::describe::mod_public>;

// One member's value: a route value is required, a query value optional with
// the record's default.
template <class T>
T BindMember(RequestCall& call, std::string_view name, bool routeValue, const T& fallback) {
  if constexpr (std::is_same_v<T, platform::io::Guid>) {
    return call.RequiredGuid(name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return call.RequiredText(name);
  } else if constexpr (std::is_enum_v<T>) {
    const auto members = web::contract::EnumMembers<T>();
    if (routeValue) return call.RequiredEnum<T>(name, kRouteValueTypeText<T>, members);
    return call.OptionalEnum<T>(name, fallback, members);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return call.OptionalInt32(name, fallback);
  } else if constexpr (std::is_same_v<T, bool>) {
    return call.OptionalBoolean(name, fallback);
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    auto value = call.OptionalNullableInt32(name);
    return value ? value : fallback;
  } else {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "no text form for this type");
    auto value = call.OptionalText(name);
    return value ? value : fallback;
  }
}

}  // namespace detail

// Which members are route values is decided once, from the route's path
// parameters; a record that a route cannot bind (a required value without a
// text form, a query value of a type that only a route gives) fails here, when
// the route is mapped.
template <class Record>
class RouteValueBinder {
 public:
  explicit RouteValueBinder(const std::vector<std::string>& routeParameters) {
    boost::mp11::mp_for_each<detail::Members<Record>>([&](auto d) {
      using T = std::remove_cvref_t<decltype(std::declval<Record&>().*d.pointer)>;
      const bool routeValue = NamesRouteParameter(routeParameters, d.name);
      const bool bindable =
          routeValue ? !kRouteValueTypeText<T>.empty() : detail::kQueryValueType<T>;
      if (!bindable) {
        throw std::logic_error(std::string("no binding rule for the ") +
                               (routeValue ? "route" : "query") + " value \"" + d.name + "\"");
      }
      routeValue_.push_back(routeValue);
    });
  }

  // Every member is bound, failed ones included (they keep the type's
  // default); the call's failure flag says whether the request may go on.
  Record Bind(RequestCall& call) const {
    Record record{};
    std::size_t index = 0;
    boost::mp11::mp_for_each<detail::Members<Record>>([&](auto d) {
      record.*d.pointer =
          detail::BindMember(call, d.name, routeValue_[index++], defaults_.*d.pointer);
    });
    return record;
  }

 private:
  const Record defaults_{};
  std::vector<bool> routeValue_;  // per member, in declared order
};

}  // namespace web::routing

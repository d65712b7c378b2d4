/*
 * Compares, hashes and names relay values through the operation table chosen when each value was
 * built.
 */
#include "multiplayer/RelayValue.h"

#include <boost/core/demangle.hpp>

namespace multiplayer {

std::string TypeNameOf(const std::type_info& type) { return boost::core::demangle(type.name()); }

std::string RelayValue::DeclaredTypeName() const {
  if (declared_ == nullptr) return "null";
  return TypeNameOf(*declared_);
}

bool RelayValue::SameKeyAs(const RelayValue& other) const {
  if (IsNull() || other.IsNull()) return false;
  // Types must match first, because the table's functions cast both sides to this value's stored
  // type.
  if (value_.type() != other.value_.type() || ops_->sameKey == nullptr) return false;
  return ops_->sameKey(value_, other.value_);
}

std::size_t RelayValue::KeyHash() const {
  if (IsNull()) return 0;
  // Types without std::hash hash to 0; mixing in the type helps keep them apart from other types'
  // keys.
  return ops_->hash(value_) ^ value_.type().hash_code();
}

bool operator==(const RelayValue& a, const RelayValue& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.value_.type() != b.value_.type() || a.ops_->equals == nullptr) return false;
  return a.ops_->equals(a.value_, b.value_);
}

}  // namespace multiplayer

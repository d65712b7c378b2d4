#include "platform/ecs/QueryFilter.h"

namespace platform::ecs {

namespace {
ComponentTypeId Resolved(const Schema& schema, TypeKey key) {
  auto id = schema.Find(key);
  if (!id) throw UndeclaredTypeError("A query names a type that is not declared in the schema");
  return *id;
}
}  // namespace

QueryFilter& QueryFilter::Require(TypeKey key) {
  if (requiredCount_ == kMaxFilterTypes)
    throw std::length_error("Too many types in one query filter");
  required_[requiredCount_++] = key;
  return *this;
}

QueryFilter& QueryFilter::Exclude(TypeKey key) {
  if (excludedCount_ == kMaxFilterTypes)
    throw std::length_error("Too many types in one query filter");
  excluded_[excludedCount_++] = key;
  return *this;
}

QuerySpec QueryFilter::Resolve(const Schema& schema, const Signature& with) const {
  QuerySpec spec;
  spec.all = with;
  for (std::size_t i = 0; i < requiredCount_; ++i) spec.all.set(Resolved(schema, required_[i]));
  for (std::size_t i = 0; i < excludedCount_; ++i) spec.none.set(Resolved(schema, excluded_[i]));
  if (valueComponent_ != nullptr) {
    spec.hasValue = true;
    spec.valueType = Resolved(schema, valueComponent_);
    if (!schema.Info(spec.valueType).makeIndex) {
      throw std::logic_error(schema.Info(spec.valueType).name + " has no value index");
    }
    spec.keyType = valueKeyType_;
    spec.key = key_;
  }
  return spec;
}

}  // namespace platform::ecs

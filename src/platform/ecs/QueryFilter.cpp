/*
 * Turns a filter made of type keys into a QueryPlan of signature bits for one schema. Require and
 * Exclude only record keys in fixed arrays and reject one too many. Unknown types surface later,
 * in Resolve, which looks every key up and throws for an undeclared one.
 */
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

QueryPlan QueryFilter::Resolve(const Schema& schema, const Signature& with) const {
  QueryPlan plan;
  plan.all = with;
  for (std::size_t i = 0; i < requiredCount_; ++i) plan.all.set(Resolved(schema, required_[i]));
  // A type both required and excluded sets its bit in both masks, so Matches is false for every
  // signature.
  for (std::size_t i = 0; i < excludedCount_; ++i) plan.none.set(Resolved(schema, excluded_[i]));
  if (valueComponent_ != nullptr) {
    plan.hasValue = true;
    plan.valueType = Resolved(schema, valueComponent_);
    // Plain components and tags have an empty makeIndex, so a value condition on them fails here.
    if (!schema.Info(plan.valueType).makeIndex) {
      throw std::logic_error(schema.Info(plan.valueType).name + " has no value index");
    }
    plan.keyType = valueKeyType_;
    plan.key = key_;
  }
  return plan;
}

}  // namespace platform::ecs

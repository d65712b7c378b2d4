#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ecs/CommandBuffer.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Query.h"

namespace platform::ecs {

// Time of one world update, in milliseconds.
struct UpdateTime {
  double deltaMs = 0;
  double totalMs = 0;
};

class SystemGroup;

// One step of a world update.
class SystemBase {
 public:
  SystemBase(EntityStore& store, std::string name) : store_(&store), name_(std::move(name)) {}
  virtual ~SystemBase() = default;
  SystemBase(const SystemBase&) = delete;
  SystemBase& operator=(const SystemBase&) = delete;

  const std::string& Name() const { return name_; }
  EntityStore& Store() const { return *store_; }
  SystemGroup* Parent() const { return parent_; }
  // The command buffer of the group this system runs in; played back after
  // every system of that group has run.
  CommandBuffer& Commands() const;

  void Update(const UpdateTime& time) {
    time_ = time;
    OnUpdate();
  }
  const UpdateTime& Time() const { return time_; }

 protected:
  virtual void OnUpdate() = 0;

 private:
  friend class SystemGroup;
  EntityStore* store_;
  std::string name_;
  SystemGroup* parent_ = nullptr;
  UpdateTime time_;
};

// A system with its own query, built at construction and kept live.
class QuerySystem : public SystemBase {
 public:
  QuerySystem(EntityStore& store, std::string name, Signature with, QueryFilter filter = {})
      : SystemBase(store, std::move(name)), query_(store, with, std::move(filter)) {}

  Query& GetQuery() { return query_; }

 private:
  Query query_;
};

// Named, ordered list of systems (groups nest). Running the group runs its
// children in order and then plays back its command buffer, even when a child
// throws (what the systems recorded reflects work they already did).
//
// Each child is guarded on its own: a child that throws skips only the rest of
// its own run, and every later child still runs. Its failure goes to the
// nearest failure handler of this group or a group above it; without one, the
// group throws the first failure once all its children have run.
class SystemGroup : public SystemBase {
 public:
  using FailureHandler = std::function<void(const SystemBase& system, std::exception_ptr error)>;

  SystemGroup(EntityStore& store, std::string name);

  // Receives the failures of this group's systems and of nested groups'
  // systems that have no handler of their own. An empty handler removes it.
  void SetFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }

  CommandBuffer& Buffer() { return buffer_; }
  std::size_t Size() const { return children_.size(); }
  SystemBase& At(std::size_t i) const { return *children_.at(i); }
  // The direct child of that name, or null.
  SystemBase* Find(std::string_view name) const;

  template <class S>
  S& Add(std::unique_ptr<S> system) {
    S& ref = *system;
    Insert(children_.size(), std::move(system));
    return ref;
  }
  // Inserts right after the child named `after`; at the end when there is none.
  template <class S>
  S& AddAfter(std::string_view after, std::unique_ptr<S> system) {
    S& ref = *system;
    std::size_t at = children_.size();
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (children_[i]->Name() == after) at = i + 1;
    }
    Insert(at, std::move(system));
    return ref;
  }
  // Takes the child out again; null when it is not a child of this group.
  std::unique_ptr<SystemBase> Remove(const SystemBase& system);

 protected:
  void OnUpdate() override;

 private:
  void Insert(std::size_t at, std::unique_ptr<SystemBase> system);
  // The nearest handler from this group upwards; null when there is none.
  const FailureHandler* HandlerInChain() const;

  CommandBuffer buffer_;
  FailureHandler onFailure_;
  std::vector<std::unique_ptr<SystemBase>> children_;
  bool running_ = false;
};

}  // namespace platform::ecs

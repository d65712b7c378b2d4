/*
 * Runs a tree of systems in child order and keeps one child's failure from stopping its siblings.
 * A group owns its children and sets their parent_ link, through which a system reaches the
 * command buffer and a failure finds its handler. A group is itself a system, so a nested one
 * plays back its own buffer within its parent's loop.
 */
#include "platform/ecs/System.h"

#include <stdexcept>

namespace platform::ecs {

CommandBuffer& SystemBase::Commands() const {
  if (parent_ == nullptr) throw std::logic_error("System " + name_ + " is not in a system group");
  return parent_->Buffer();
}

SystemGroup::SystemGroup(EntityStore& store, std::string name)
    : SystemBase(store, std::move(name)), buffer_(store) {}

SystemBase* SystemGroup::Find(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

void SystemGroup::Insert(std::size_t at, std::unique_ptr<SystemBase> system) {
  if (!system) throw std::invalid_argument("A system group cannot hold a null system");
  // OnUpdate is iterating children_ at that point, and an insertion could reallocate the vector
  // under its loop.
  if (running_)
    throw std::logic_error("Systems cannot be added to group " + Name() + " while it runs");
  if (system->parent_ != nullptr)
    throw std::logic_error("System " + system->Name() + " is already in a group");
  if (&system->Store() != &Store())
    throw std::logic_error("System " + system->Name() + " belongs to another world");
  system->parent_ = this;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), std::move(system));
}

std::unique_ptr<SystemBase> SystemGroup::Remove(const SystemBase& system) {
  if (running_)
    throw std::logic_error("Systems cannot be removed from group " + Name() + " while it runs");
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() != &system) continue;
    // Ownership moves out before the erase, which would otherwise destroy the system. Clearing
    // parent_ afterwards lets Insert accept it again.
    auto taken = std::move(*it);
    children_.erase(it);
    taken->parent_ = nullptr;
    return taken;
  }
  return nullptr;
}

void SystemGroup::OnUpdate() {
  running_ = true;
  // Resets the flag on every exit, including the rethrow below; otherwise Insert and Remove would
  // keep refusing changes.
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{running_};
  std::exception_ptr unhandled;
  for (auto& child : children_) {
    try {
      child->Update(Time());
    } catch (...) {
      const FailureHandler* handler = HandlerInChain();
      if (handler == nullptr) {
        // Only the first failure is kept: if children 1 and 3 throw, 2 and 3 still run and the
        // exception of 1 is rethrown at the end.
        if (!unhandled) unhandled = std::current_exception();
        continue;
      }
      try {
        (*handler)(*child, std::current_exception());
      } catch (...) {
        // A failing report must not skip the systems after this one either.
      }
    }
  }
  buffer_.Playback();
  if (unhandled) std::rethrow_exception(unhandled);
}

const SystemGroup::FailureHandler* SystemGroup::HandlerInChain() const {
  for (const SystemGroup* group = this; group != nullptr; group = group->Parent()) {
    if (group->onFailure_) return &group->onFailure_;
  }
  return nullptr;
}

}  // namespace platform::ecs

#pragma once

#include <cstddef>
#include <vector>

namespace multiplayer {

// A read-only view of a list someone else owns. It copies nothing, so the
// owner's changes show through; it is as thread-safe as the list it views.
template <class T>
class ReadOnlyList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  explicit ReadOnlyList(const std::vector<T>& list) : list_(&list) {}

  std::size_t Count() const { return list_->size(); }
  // Throws std::out_of_range outside 0 .. Count() - 1, as the list itself does.
  const T& operator[](std::size_t index) const { return list_->at(index); }
  const_iterator begin() const { return list_->begin(); }
  const_iterator end() const { return list_->end(); }

 private:
  const std::vector<T>* list_;
};

}  // namespace multiplayer

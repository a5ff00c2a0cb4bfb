#pragma once
#include <utility>

namespace marlin {

// Frees what a value holds and leaves it empty. Assigning an empty value
// is not enough: a string given an empty one keeps its buffer for reuse.
template <class T>
void release(T& value) {
  { [[maybe_unused]] T gone(std::move(value)); }
  value = T{};
}

}  // namespace marlin

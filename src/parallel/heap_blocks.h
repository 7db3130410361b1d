// Blocks of the program's heap as the engine holds them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "platform/heap.h"

namespace parallel_engine {

// Every block of the engine comes from the program's heap, where the fault
// build can make any one of them fail.
struct HeapFree {
  void operator()(void *block) const { heap_free(block); }
};
template <class T> using HeapArray = std::unique_ptr<T[], HeapFree>;
template <class T> T *heap_array(std::size_t count) {
  return static_cast<T *>(heap_alloc(count * sizeof(T)));
}
template <class T> T *heap_new() {
  void *block = heap_alloc(sizeof(T));
  return block == nullptr ? nullptr : new (block) T;
}
template <class T> void heap_delete(T *object) {
  if (object == nullptr)
    return;
  object->~T();
  heap_free(object);
}

} // namespace parallel_engine

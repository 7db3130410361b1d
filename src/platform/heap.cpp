// The heap: the C heap's own blocks, counted for the tests, with failures
// injected where the fake says. Shared by both systems.
#include "platform/heap.h"

#include <cstdlib>

#include "platform/fake.h"

void *heap_alloc(std::size_t size) {
  if constexpr (fake_built) {
    const long call = ++platform_fake.alloc_calls;
    if (platform_fake.fail_alloc_at > 0 && call == platform_fake.fail_alloc_at)
      return nullptr;
    if (platform_fake.fail_alloc_size != 0 && size == platform_fake.fail_alloc_size)
      return nullptr;
  }
  void *block = std::malloc(size == 0 ? 1 : size);
  if constexpr (fake_built) {
    if (block != nullptr)
      ++platform_fake.live_blocks;
  }
  return block;
}

void heap_free(void *block) {
  if (block == nullptr)
    return;
  if constexpr (fake_built)
    --platform_fake.live_blocks;
  std::free(block);
}

// The heap: every block is whole, aligned and counted, also when blocks
// given back come round again, and injected failures fall on the call they
// name.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(Heap, BlocksAreWholeAlignedAndCountedThroughReuse) {
  platform_reset_for_test();
  for (int round = 0; round < 3; ++round) {
    std::vector<void *> blocks;
    for (std::size_t size : {1u, 16u, 100u, 8208u, 100u, 65u, 8208u}) {
      void *block = heap_alloc(size);
      ASSERT_NE(block, nullptr);
      // As the C heap aligns: 16 bytes on x86-64, 8 on 32-bit ARM.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, 0xA5, size); // the whole block is ours
      blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
      for (std::size_t j = i + 1; j < blocks.size(); ++j)
        EXPECT_NE(blocks[i], blocks[j]);
    EXPECT_EQ(platform_fake.live_blocks, 7);
    for (void *block : blocks)
      heap_free(block);
    EXPECT_EQ(platform_fake.live_blocks, 0);
  }
  heap_free(nullptr);
  EXPECT_EQ(platform_fake.live_blocks, 0);
}

TEST(Heap, InjectedFailuresFallOnTheCallTheyName) {
  platform_reset_for_test();
  void *kept = heap_alloc(256);
  heap_free(kept);
  platform_fake.fail_alloc_at = platform_fake.alloc_calls + 2;
  void *first = heap_alloc(256);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(heap_alloc(256), nullptr);
  void *third = heap_alloc(256);
  EXPECT_NE(third, nullptr);
  platform_fake.fail_alloc_at = 0;
  platform_fake.fail_alloc_size = 256;
  EXPECT_EQ(heap_alloc(256), nullptr);
  heap_free(first);
  heap_free(third);
  EXPECT_EQ(platform_fake.live_blocks, 0);
  platform_fake.fail_alloc_size = 0;
}

} // namespace

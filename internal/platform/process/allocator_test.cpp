#include "internal/platform/process/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

namespace orva::platform::process {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerMalloc = true;
#else
constexpr bool kSanitizerMalloc = false;
#endif

// After a large block is freed, a block a quarter of its size still gets its own mapping: glibc's
// moving threshold would have served it from an arena and kept it there after free().
TEST(AllocatorTest, LargeBlocksStayMappedAfterALargerOneIsFreed) {
  if (kSanitizerMalloc) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  ASSERT_TRUE(TuneAllocator());
  void* large = std::malloc(4 << 20);
  ASSERT_NE(large, nullptr);
  std::free(large);
  const size_t mapped_before = mallinfo2().hblks;
  void* medium = std::malloc(1 << 20);
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before + 1);
  std::free(medium);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
}

TEST(AllocatorTest, EnvironmentWins) {
  ASSERT_EQ(setenv("MALLOC_TRIM_THRESHOLD_", "1048576", 1), 0);
  EXPECT_FALSE(TuneAllocator());
  ASSERT_EQ(unsetenv("MALLOC_TRIM_THRESHOLD_"), 0);
}

}  // namespace
}  // namespace orva::platform::process

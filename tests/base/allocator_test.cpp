// Memory a thread's large blocks took goes back to the system once they are freed, with the
// thresholds a server settles at start.
#include "base/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ludra {
namespace {

// This process's resident set, in KiB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(AllocatorTest, AThreadsFreedBlocksGoBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps memory its own way";
#endif
  settle_allocator();
  struct Case {
    const char* name;
    size_t block;
    int count;
  } cases[] = {{"one body of 24 MiB", size_t{24} << 20, 1},
               {"24 pieces of 1 MiB", size_t{1} << 20, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = ResidentKb();
    long during = 0;
    // A thread of its own allocates from an arena of its own, as a server's loops and handlers do.
    std::thread([&] {
      std::vector<char*> blocks;
      for (int i = 0; i < c.count; ++i) {
        char* p = static_cast<char*>(std::malloc(c.block));
        ASSERT_NE(p, nullptr);
        std::memset(p, 'x', c.block);
        blocks.push_back(p);
      }
      during = ResidentKb();
      for (char* p : blocks) std::free(p);
    }).join();
    (void)return_free_memory(0);
    const long after = ResidentKb();
    EXPECT_GE(during - before, 20 << 10);  // the blocks were really there
    EXPECT_LT(after - before, 8 << 10) << "before " << before << " KiB, after " << after << " KiB";
  }
}

// A large block freed is kept for the next one it can hold, within a bound, and handed back once
// idle; small ones are malloc's alone.
TEST(AllocatorTest, LargeBlocksAreKeptWarmWithinABound) {
  const size_t before = warm_bytes();
  WarmBlock small = take_warm_block(1000);
  ASSERT_NE(small.data, nullptr);
  give_warm_block(small);
  EXPECT_EQ(warm_bytes(), before);

  WarmBlock big = take_warm_block(size_t{3} << 20);
  ASSERT_NE(big.data, nullptr);
  ASSERT_GE(big.size, size_t{3} << 20);
  std::memset(big.data, 'x', big.size);
  void* const kept = big.data;
  give_warm_block(big);
  EXPECT_EQ(warm_bytes(), before + big.size);
  struct Case {
    const char* name;
    size_t n;
    bool reused;
  } cases[] = {{"smaller", size_t{1} << 20, true},
               {"as large", size_t{3} << 20, true},
               {"larger", size_t{4} << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarmBlock b = take_warm_block(c.n);
    ASSERT_NE(b.data, nullptr);
    EXPECT_GE(b.size, c.n);
    EXPECT_EQ(b.data == kept, c.reused);
    give_warm_block(b);
  }

  // Past the bound the smallest go first.
  std::vector<WarmBlock> many;
  for (int i = 0; i < 12; ++i) many.push_back(take_warm_block(size_t{2} << 20));
  for (WarmBlock& b : many) give_warm_block(b);
  EXPECT_LE(warm_bytes(), kWarmBytes);

  // Idle ones go back at the next pass.
  std::this_thread::sleep_for(std::chrono::seconds(kWarmIdleSeconds) +
                              std::chrono::milliseconds(200));
  (void)return_free_memory(size_t{1} << 40);
  EXPECT_EQ(warm_bytes(), 0u);
}

}  // namespace
}  // namespace ludra
